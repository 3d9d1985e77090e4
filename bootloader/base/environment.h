#pragma once
// Environment variable accessors.

/// Heap copy of the variable's value; null when unset, empty, or out of memory.
/// The caller frees it.
char *env_copy(const char *name);

/// Sets the variable, replacing any value; false when setenv refused.
bool env_put(const char *name, const char *value);

/// Removes the variable (an unset one too); false when unsetenv refused.
bool env_remove(const char *name);
