#include "base/tree_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

// The tree is flattened instead of walked: the subdirectories of a directory
// one level down are renamed up into the top directory, and the emptied
// directory is removed. Every directory worked on is then a child of the top,
// so there is no stack of descriptors or names, and no climbing back through
// "..", which could lead out of the tree if a directory were moved meanwhile.

namespace {

constexpr std::size_t LISTING_SIZE = 4096;
constexpr int NAME_ATTEMPTS = 64;

/// The mount id of the directory at fd in *id (0 when the kernel gives
/// none) and its device in *device; false when fd cannot be examined.
bool mount_of(int fd, unsigned long long *id, dev_t *device) {
    struct statx info;
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &info) != 0) return false;
    *id = (info.stx_mask & STATX_MNT_ID) != 0 ? info.stx_mnt_id : 0;
    *device = makedev(info.stx_dev_major, info.stx_dev_minor);
    return true;
}

struct LISTING {
    alignas(struct dirent64) char bytes[LISTING_SIZE];
};

bool is_dot_or_dot_dot(const char *name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

/// Whether the entry is a directory, not following a link; the type the
/// listing gives is trusted, and looked up only when it is unknown.
bool entry_is_directory(int directory_fd, const struct dirent64 *entry) {
    if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_DIR;
    struct stat info;
    return fstatat(directory_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(info.st_mode);
}

/// Writes "_qnz_rm_<pid>_<counter>" into name: unique among the processes
/// that may clear the same stale tree at once.
void make_hoisted_name(char *name, unsigned long counter) {
    const char prefix[] = "_qnz_rm_";
    std::memcpy(name, prefix, sizeof prefix - 1);
    char *end = name + sizeof prefix - 1;
    unsigned long parts[2] = {static_cast<unsigned long>(getpid()), counter};
    for (int i = 0; i < 2; ++i) {
        char digits[24];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + parts[i] % 10);
            parts[i] /= 10;
        } while (parts[i] > 0);
        while (count > 0) *end++ = digits[--count];
        *end++ = i == 0 ? '_' : '\0';
    }
}

/// Moves the directory name of directory_fd into top_fd under a fresh name.
bool hoist(int directory_fd, const char *name, int top_fd, unsigned long *counter) {
    char fresh[64];
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        make_hoisted_name(fresh, (*counter)++);
        if (renameat2(directory_fd, name, top_fd, fresh, RENAME_NOREPLACE) == 0) return true;
        if (errno == EINVAL) {
            // A file system without RENAME_NOREPLACE: the name is looked up
            // first; only processes clearing this tree use such names.
            struct stat info;
            if (fstatat(top_fd, fresh, &info, AT_SYMLINK_NOFOLLOW) == 0) continue;
            return renameat(directory_fd, name, top_fd, fresh) == 0;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

/// Removes what directory_fd holds that is not a directory and its empty
/// directories; the others are hoisted into top_fd, or left when top_fd is
/// -1. Whether anything changed.
bool clear_one_level(int directory_fd, int top_fd, unsigned long *counter) {
    bool changed = false;
    LISTING listing;
    if (lseek(directory_fd, 0, SEEK_SET) < 0) return false;
    for (;;) {
        ssize_t length = getdents64(directory_fd, listing.bytes, sizeof listing.bytes);
        if (length <= 0) break;
        for (ssize_t offset = 0; offset < length;) {
            auto *entry = reinterpret_cast<struct dirent64 *>(listing.bytes + offset);
            offset += entry->d_reclen;
            const char *name = entry->d_name;
            if (is_dot_or_dot_dot(name)) continue;
            if (!entry_is_directory(directory_fd, entry)) {
                changed |= unlinkat(directory_fd, name, 0) == 0;
            } else if (unlinkat(directory_fd, name, AT_REMOVEDIR) == 0) {
                changed = true;
            } else if (top_fd >= 0 && (errno == ENOTEMPTY || errno == EEXIST)) {
                changed |= hoist(directory_fd, name, top_fd, counter);
            }
        }
    }
    return changed;
}

/// One pass over the top directory: its files go, each subdirectory that is
/// not empty gives its own subdirectories up to the top and is then removed.
/// A subdirectory that is a mount point is never entered: a mount point
/// further down cannot be moved or removed, so it never comes up to the top.
bool clear_pass(int top_fd, unsigned long *counter) {
    bool changed = clear_one_level(top_fd, -1, counter);
    LISTING listing;
    if (lseek(top_fd, 0, SEEK_SET) < 0) return changed;
    for (;;) {
        ssize_t length = getdents64(top_fd, listing.bytes, sizeof listing.bytes);
        if (length <= 0) break;
        for (ssize_t offset = 0; offset < length;) {
            auto *entry = reinterpret_cast<struct dirent64 *>(listing.bytes + offset);
            offset += entry->d_reclen;
            const char *name = entry->d_name;
            if (is_dot_or_dot_dot(name) || !entry_is_directory(top_fd, entry)) continue;
            int child = openat(top_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) continue;  // cannot be listed: it stays
            if (same_mount(top_fd, child)) changed |= clear_one_level(child, top_fd, counter);
            close(child);
            changed |= unlinkat(top_fd, name, AT_REMOVEDIR) == 0;
        }
    }
    return changed;
}

/// Whether the directory at fd is where a mount is attached (".." of a
/// mount's root lies in the mount it is attached to); true when that cannot
/// be told.
bool is_mount_root(int fd) {
    int parent = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return true;
    bool root = !same_mount(fd, parent);
    close(parent);
    return root;
}

}  // namespace

bool same_mount(int first_fd, int second_fd) {
    unsigned long long first_id, second_id;
    dev_t first_device, second_device;
    if (!mount_of(first_fd, &first_id, &first_device) ||
        !mount_of(second_fd, &second_id, &second_device))
        return false;
    if (first_id != 0 && second_id != 0) return first_id == second_id;
    return first_device == second_device;
}

void remove_tree_contents(int directory_fd) {
    int saved_errno = errno;  // a signal handler must leave errno as it found it
    struct stat info;
    if (fstat(directory_fd, &info) == 0 && S_ISDIR(info.st_mode) && !is_mount_root(directory_fd)) {
        unsigned long counter = 0;
        // Every pass that changes something removes an entry or brings one a
        // level up, so the passes end; the last changes nothing.
        while (clear_pass(directory_fd, &counter)) {
        }
    }
    errno = saved_errno;
}

void remove_tree_at(int parent_fd, const char *name) {
    int saved_errno = errno;
    int directory_fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory_fd >= 0) {
        remove_tree_contents(directory_fd);
        close(directory_fd);
        unlinkat(parent_fd, name, AT_REMOVEDIR);
    }
    errno = saved_errno;
}
