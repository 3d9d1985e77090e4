#include "archive/extraction_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "archive/format_names.h"
#include "archive/reader.h"
#include "base/messages.h"
#include "base/paths.h"

namespace {

constexpr char TEMPLATE[] = "_ZEBXXXXXX";
constexpr const char *ENVIRONMENT_BASES[] = {"TMPDIR", "TEMP", "TMP"};
constexpr const char *FIXED_BASES[] = {"/tmp", "/var/tmp", "/usr/tmp"};

/// Copies base into buffer and tries it; a base that does not fit fails like
/// any other candidate.
bool try_base(char *buffer, const char *base) {
    std::size_t length = std::strlen(base);
    if (length >= QNZ_PATH_MAX) return false;
    std::memcpy(buffer, base, length + 1);
    return temp_dir_try(buffer);
}

/// Removes everything inside the open directory; the descriptor is consumed.
/// Descriptors instead of path strings keep the depth of the tree from being
/// limited by the length of a path buffer.
void remove_directory_contents(int directory_fd) {
    DIR *listing = fdopendir(directory_fd);
    if (!listing) {
        close(directory_fd);
        return;
    }
    while (struct dirent *item = readdir(listing)) {
        const char *name = item->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        struct stat info;
        if (fstatat(directory_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
            int child = openat(directory_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) continue;  // cannot be listed: left as it is
            remove_directory_contents(child);
            unlinkat(directory_fd, name, AT_REMOVEDIR);
        } else {
            unlinkat(directory_fd, name, 0);
        }
    }
    closedir(listing);
}

}  // namespace

int extraction_dir_make(ARCHIVE_STATUS *status) {
    if (status->extraction_dir_ready) return 0;
    const char *base = archive_option_value(status, OPTION_RUNTIME_TMPDIR);
    if (!temp_dir_create(status->extraction_dir, base)) {
        report_error("Cannot create temporary directory!\n");
        return -1;
    }
    status->extraction_dir_ready = true;
    return 0;
}

bool extraction_dir_use(ARCHIVE_STATUS *status, const char *path) {
    std::size_t length = std::strlen(path);
    if (length >= QNZ_PATH_MAX) return false;
    std::memmove(status->extraction_dir, path, length + 1);
    std::memmove(status->runtime_dir, path, length + 1);
    status->extraction_dir_ready = true;
    return true;
}

void extraction_dir_forget(ARCHIVE_STATUS *status) { status->extraction_dir_ready = false; }

bool temp_dir_create(char *buffer, const char *base) {
    if (base) return try_base(buffer, base);
    for (const char *variable : ENVIRONMENT_BASES) {
        const char *value = std::getenv(variable);
        if (value && value[0] != '\0' && try_base(buffer, value)) return true;
    }
    for (const char *directory : FIXED_BASES) {
        if (try_base(buffer, directory)) return true;
    }
    return false;
}

bool temp_dir_try(char *buffer) {
    std::size_t length = std::strlen(buffer);
    bool needs_slash = length == 0 || buffer[length - 1] != '/';
    if (length + (needs_slash ? 1 : 0) + sizeof(TEMPLATE) > QNZ_PATH_MAX) return false;
    if (needs_slash) buffer[length++] = '/';
    std::memcpy(buffer + length, TEMPLATE, sizeof(TEMPLATE));
    return mkdtemp(buffer) != nullptr;
}

void remove_directory_tree(const char *path) {
    int directory_fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory_fd < 0) return;
    remove_directory_contents(directory_fd);
    rmdir(path);
}
