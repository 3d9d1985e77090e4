#pragma once
// Thin file-system wrappers.

/// 1 when stat succeeds on path (links followed), else 0.
int file_exists(const char *path);

/// mkdir(path, 0700). 0, or -1 with errno set.
int make_private_dir(const char *path);

/// Creates a symbolic link at link_path whose content is target. 0 or -1.
int make_symlink(const char *target, const char *link_path);
