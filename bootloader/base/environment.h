#pragma once
// Environment variable accessors.

/// Heap copy of the variable's value; null when unset, empty, or out of memory.
/// The caller frees it.
char *env_copy(const char *name);

/// setenv with overwrite. 0 or -1.
int env_put(const char *name, const char *value);

/// unsetenv. 0 or -1.
int env_remove(const char *name);
