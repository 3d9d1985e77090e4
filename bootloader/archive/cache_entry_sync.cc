#include "archive/cache_entry_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

#include "archive/bulk_extraction.h"
#include "archive/entry_name.h"
#include "archive/format_names.h"
#include "archive/reader.h"
#include "base/paths.h"

namespace {

/// The name under the entry of what entry put on disk; null when none.
const char *unpacked_name(const TOC_ENTRY *entry, char *file_name) {
    if (!type_is_extracted(entry->type_code)) return nullptr;
    if (entry->type_code != TYPE_DEPENDENCY) return entry->name;
    char archive_path[QNZ_PATH_MAX];
    return split_dependency_name(entry->name, archive_path, file_name) ? file_name : nullptr;
}

/// fsync of name under directory_fd (a directory when directory is set);
/// with start_only, only the start of its write-back.
bool sync_one(int directory_fd, const char *name, bool directory, bool start_only) {
    int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (directory ? O_DIRECTORY : 0);
    int fd = openat(directory_fd, name, flags);
    if (fd < 0) return false;
    bool synced =
        start_only ? sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0 : fsync(fd) == 0;
    close(fd);
    return synced;
}

/// Syncs each directory between the entry's top (synced last) and name's
/// own; those of the previous name, whose parent is in previous, are synced
/// already.
bool sync_parents(int directory_fd, const char *name, char *previous) {
    const char *slash = std::strrchr(name, '/');
    if (slash == nullptr) return true;
    std::size_t length = static_cast<std::size_t>(slash - name);
    if (length >= QNZ_PATH_MAX) return false;
    if (std::strlen(previous) == length && std::strncmp(previous, name, length) == 0) return true;
    std::memcpy(previous, name, length);
    previous[length] = '\0';
    char parent[QNZ_PATH_MAX];
    for (const char *end = std::strchr(name, '/'); end != nullptr && end <= slash;
         end = std::strchr(end + 1, '/')) {
        std::size_t part = static_cast<std::size_t>(end - name);
        std::memcpy(parent, name, part);
        parent[part] = '\0';
        if (!sync_one(directory_fd, parent, true, false)) return false;
    }
    return true;
}

}  // namespace

bool cache_entry_sync(const ARCHIVE_STATUS *status, int directory_fd) {
    char file_name[QNZ_PATH_MAX];
    // Symbolic links have no data of their own: their directory holds them.
    for (bool start_only : {true, false}) {
        char previous[QNZ_PATH_MAX] = "";
        for (const TOC_ENTRY *entry = archive_first_entry(status);
             archive_entry_in_toc(status, entry); entry = archive_next_entry(status, entry)) {
            const char *name = unpacked_name(entry, file_name);
            if (name == nullptr || !entry_name_is_safe(name)) continue;
            if (entry->type_code != TYPE_SYMLINK &&
                !sync_one(directory_fd, name, false, start_only))
                return false;
            if (!start_only && !sync_parents(directory_fd, name, previous)) return false;
        }
    }
    return fsync(directory_fd) == 0;
}
