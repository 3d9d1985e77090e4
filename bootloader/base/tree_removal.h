#pragma once
// Removing a directory tree through descriptors only. Every call here is a
// plain system call (no allocation, no stdio, no lock), so the removal may run
// in a signal handler; it never follows a symbolic link, never crosses a
// mount point (another file system, or a bind mount of a directory of the
// same one), and holds two descriptors of its own however deep the tree is.

/// Removes everything inside the directory open at directory_fd, as far as it
/// can: what cannot be removed stays, with the directories that hold it.
void remove_tree_contents(int directory_fd);

/// Removes the directory name under parent_fd and everything in it, as far as
/// it can. A name that is not a directory (a link to one included) is left.
void remove_tree_at(int parent_fd, const char *name);

/// Whether the directories open at first_fd and second_fd lie in the same
/// mount (compared by mount id; where the kernel gives none, by device).
/// False when either cannot be examined: what cannot be told apart from a
/// mount point is treated as one.
bool same_mount(int first_fd, int second_fd);
