#pragma once
// Thin file-system wrappers.

/// Whether stat succeeds on path (links followed).
bool file_exists(const char *path);

/// Whether path lies on a file system mounted noexec, from which the dynamic
/// loader cannot map code; false when that cannot be told.
bool on_noexec_file_system(const char *path);
