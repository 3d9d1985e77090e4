#pragma once
// The directories one unpacking has already made or found, so that the
// thousands of entries of a large application do not look up the same
// leading directories again for every file. Main thread only.

/// Starts remembering (forgetting anything from before).
void known_dirs_begin();

/// Stops remembering and forgets.
void known_dirs_end();

/// Whether path was remembered since known_dirs_begin (false when not remembering).
bool known_dirs_has(const char *path);

/// Remembers path as an existing directory (nothing when not remembering).
void known_dirs_add(const char *path);

/// A new descriptor of directory path when it is the one remembered by
/// known_dirs_keep_open since known_dirs_begin; -1 otherwise.
int known_dirs_open(const char *path);

/// Remembers (a duplicate of) fd as the descriptor of directory path, in place
/// of the one remembered before; nothing when not remembering.
void known_dirs_keep_open(const char *path, int fd);
