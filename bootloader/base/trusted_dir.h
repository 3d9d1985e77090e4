#pragma once
// Directories that no one but this user and root can change: the only places
// where a name, once checked, keeps meaning the same directory. A directory
// writable by another user lets that user rename what it holds and put a
// directory of their own under the same name.

#include <sys/stat.h>
#include <sys/types.h>

#include "base/paths.h"

/// Why a directory was refused: the directory at fault (the one asked about
/// or one above it) and the cause, a reason of ours or else a system error.
struct DIR_REFUSAL {
    char path[QNZ_PATH_MAX];
    const char *reason;  // null: the cause is error
    int error;
};

/// The cause of refusal as text: its reason, or the system error's text.
const char *dir_refusal_cause(const DIR_REFUSAL *refusal);

/// Whether a directory with this status can be changed only by user or root:
/// owned by one of them, and writable by no group or other user unless it is
/// sticky (in a sticky directory only an entry's owner may rename it).
bool dir_is_trusted(const struct stat *info, uid_t user);

/// Makes path absolute and free of links into resolved (QNZ_PATH_MAX bytes),
/// then opens it (O_PATH) from "/" down, one component at a time without
/// following links, requiring every directory on the way to pass
/// dir_is_trusted for the effective user. The descriptor, or -1 with refusal
/// filled (resolved then holds the absolute path when it could be made).
int trusted_dir_open(const char *path, char *resolved, DIR_REFUSAL *refusal);
