#include "archive/cache_entry_check.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "archive/bulk_extraction.h"
#include "archive/entry_name.h"
#include "archive/format_names.h"
#include "archive/reader.h"

namespace {

/// The damage of the file name under directory_fd against what unpacking
/// made of an entry of type_code.
ENTRY_DAMAGE check_file(int directory_fd, const char *name, char type_code, uint64_t size) {
    ENTRY_DAMAGE damage = {ENTRY_WHOLE, name, 0, size};
    struct stat info;
    if (!entry_name_is_safe(name) || fstatat(directory_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        damage.kind = ENTRY_MISSING;
    else if (type_code == TYPE_SYMLINK ? !S_ISLNK(info.st_mode) : !S_ISREG(info.st_mode))
        damage.kind = ENTRY_WRONG_TYPE;
    // A file copied from a neighbouring application has no size recorded here.
    else if (type_code != TYPE_SYMLINK && type_code != TYPE_DEPENDENCY &&
             static_cast<uint64_t>(info.st_size) != size)
        damage.kind = ENTRY_WRONG_SIZE;
    damage.found_size = static_cast<uint64_t>(info.st_size);
    return damage;
}

}  // namespace

bool cache_entry_is_whole(const ARCHIVE_STATUS *status, int directory_fd, ENTRY_DAMAGE *damage) {
    for (const TOC_ENTRY *entry = archive_first_entry(status); archive_entry_in_toc(status, entry);
         entry = archive_next_entry(status, entry)) {
        if (!type_is_extracted(entry->type_code)) continue;
        const char *name = entry->name;
        char archive_path[QNZ_PATH_MAX], file_name[QNZ_PATH_MAX];
        if (entry->type_code == TYPE_DEPENDENCY) {
            // Unpacking refuses a malformed name: nothing of it can be there.
            if (!split_dependency_name(name, archive_path, file_name)) {
                *damage = {ENTRY_MISSING, name, 0, 0};
                return false;
            }
            name = file_name;
        }
        *damage = check_file(directory_fd, name, entry->type_code, entry->uncompressed_length);
        if (damage->kind != ENTRY_WHOLE) {
            // The file name of a 'd' entry lies in this frame: name the entry.
            damage->name = entry->name;
            return false;
        }
    }
    *damage = {ENTRY_WHOLE, nullptr, 0, 0};
    return true;
}

void cache_entry_describe(const ENTRY_DAMAGE *damage, char *buffer, std::size_t size) {
    const char *name = damage->name != nullptr ? damage->name : "";
    switch (damage->kind) {
        case ENTRY_WHOLE:
            std::snprintf(buffer, size, "nothing damaged");
            break;
        case ENTRY_MISSING:
            std::snprintf(buffer, size, "%s: missing", name);
            break;
        case ENTRY_WRONG_TYPE:
            std::snprintf(buffer, size, "%s: not the file or link unpacked", name);
            break;
        case ENTRY_WRONG_SIZE:
            std::snprintf(buffer, size, "%s: %llu bytes instead of %llu", name,
                          static_cast<unsigned long long>(damage->found_size),
                          static_cast<unsigned long long>(damage->size));
            break;
    }
}
