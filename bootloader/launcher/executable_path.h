#pragma once
// Working out the absolute path of the running executable and of its side file.

/// The absolute path of the running executable, a final symbolic link resolved,
/// into destination (4096 bytes). 1, or 0; prints nothing.
int resolve_executable_path(char *destination, const char *argv0);

/// realpath of path's directory joined with its last component. 1 or 0.
int make_absolute_path(char *destination, const char *path);

/// The first PATH entry holding a file of that name, into destination. 1 or 0.
int find_in_search_path(char *destination, const char *name);

/// executable_path + ".pkg" into destination. 1, or 0 when it does not fit.
int side_archive_path(char *destination, const char *executable_path);
