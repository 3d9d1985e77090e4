#pragma once
// Thin file-system wrappers.

/// Whether stat succeeds on path (links followed).
bool file_exists(const char *path);

/// mkdir(path, 0700); false with errno set when it failed.
bool make_private_dir(const char *path);

/// Creates a symbolic link at link_path whose content is target; false when
/// symlink failed.
bool make_symlink(const char *target, const char *link_path);

/// Whether path lies on a file system mounted noexec, from which the dynamic
/// loader cannot map code; false when that cannot be told.
bool on_noexec_file_system(const char *path);
