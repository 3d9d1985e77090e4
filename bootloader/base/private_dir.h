#pragma once
// Private directories made by this process under a checked base directory: a
// fresh name from a template, mode 0700, a descriptor kept open to write
// relative to, and a lock held for as long as the directory is in use, so
// that a later process can tell a directory left by a dead run from a live one.

#include <cstddef>

/// What a process holds of a private directory it made.
struct PRIVATE_DIR {
    int fd;       // the directory itself (O_RDONLY | O_DIRECTORY), or -1
    int lock_fd;  // its LOCK_FILE_NAME, locked exclusively, or -1
};
constexpr PRIVATE_DIR NO_PRIVATE_DIR = {-1, -1};

/// The file inside each private directory whose lock marks it as in use.
constexpr char LOCK_FILE_NAME[] = ".lock";

/// Makes a directory under base_fd named after name_template, whose trailing
/// "XXXXXX" are replaced in place (the template then holds the name), owned by
/// this user with mode 0700, and locks it. False with errno set when no
/// directory could be made.
bool private_dir_create(int base_fd, char *name_template, PRIVATE_DIR *made);

/// Closes what made holds (releasing the lock) and leaves it NO_PRIVATE_DIR.
void private_dir_close(PRIVATE_DIR *made);

/// Whether name is prefix followed by exactly the six characters that
/// private_dir_create puts in place of the X's.
bool private_dir_name_matches(const char *name, const char *prefix);

/// Whether the link count of the directory base_fd shows that it holds no
/// subdirectory but the `known` ones: ext4, XFS and tmpfs count a
/// directory's subdirectories in its links (2 + n), and every candidate of
/// private_dirs_remove_stale is a directory, so a base crowded with other
/// files need not be read at all. False when the count says there are
/// others, or says nothing (btrfs and merged overlayfs directories report
/// 1, as ext4 does past 65,000 subdirectories).
bool private_dirs_none_besides(int base_fd, std::size_t known);

/// Examining every candidate, however many the base holds.
constexpr std::size_t PRIVATE_DIRS_ALL = static_cast<std::size_t>(-1);

/// Removes, under base_fd, every directory whose name matches prefix, that
/// this user owns and whose lock file exists and can be locked: the process
/// that made it is gone. Live directories and everything else stay. Stops
/// after max_examined names that match (the rest wait for a later call);
/// the number of directories removed.
std::size_t private_dirs_remove_stale(int base_fd, const char *prefix,
                                      std::size_t max_examined = PRIVATE_DIRS_ALL);
