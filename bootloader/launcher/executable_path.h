#pragma once
// Working out the absolute path of the running executable and of its side file.

/// The absolute path of the running executable, a final symbolic link resolved,
/// into destination (4096 bytes); false, printing nothing, with errno telling
/// why, when it cannot be worked out or does not fit.
bool resolve_executable_path(char *destination, const char *argv0);

/// realpath of path's directory joined with its last component; false when
/// the directory does not resolve or the result does not fit.
bool make_absolute_path(char *destination, const char *path);

/// The first PATH entry holding a file of that name, into destination; false
/// when none does.
bool find_in_search_path(char *destination, const char *name);

/// executable_path + ".pkg" into destination; false when it does not fit.
bool side_archive_path(char *destination, const char *executable_path);
