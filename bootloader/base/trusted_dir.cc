#include "base/trusted_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int WALK_FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int refuse(DIR_REFUSAL *refusal, const char *path, std::size_t length, const char *reason,
           int error) {
    if (length >= QNZ_PATH_MAX) length = QNZ_PATH_MAX - 1;
    std::memcpy(refusal->path, path, length);
    refusal->path[length] = '\0';
    refusal->reason = reason;
    refusal->error = error;
    return -1;
}

/// Checks the directory open at fd, the first length bytes of resolved.
bool check_component(int fd, const char *resolved, std::size_t length, DIR_REFUSAL *refusal) {
    struct stat info;
    if (fstat(fd, &info) != 0) {
        refuse(refusal, resolved, length, nullptr, errno);
    } else if (info.st_uid != 0 && info.st_uid != geteuid()) {
        refuse(refusal, resolved, length, "is owned by another user", 0);
    } else if (!dir_is_trusted(&info, geteuid())) {
        refuse(refusal, resolved, length, "is writable by other users and not sticky", 0);
    } else {
        return true;
    }
    return false;
}

}  // namespace

const char *dir_refusal_cause(const DIR_REFUSAL *refusal) {
    return refusal->reason ? refusal->reason : std::strerror(refusal->error);
}

bool dir_is_trusted(const struct stat *info, uid_t user) {
    if (info->st_uid != 0 && info->st_uid != user) return false;
    return (info->st_mode & (S_IWGRP | S_IWOTH)) == 0 || (info->st_mode & S_ISVTX) != 0;
}

int trusted_dir_open(const char *path, char *resolved, DIR_REFUSAL *refusal) {
    static_assert(PATH_MAX <= QNZ_PATH_MAX, "realpath must fit a path buffer");
    resolved[0] = '\0';
    if (realpath(path, resolved) == nullptr)
        return refuse(refusal, path, std::strlen(path), nullptr, errno);
    int fd = open("/", WALK_FLAGS);
    if (fd < 0) return refuse(refusal, "/", 1, nullptr, errno);
    if (!check_component(fd, "/", 1, refusal)) {
        close(fd);
        return -1;
    }
    // Each component is opened relative to the one above it, so what is
    // checked is what the next step works in, whatever happens to the names.
    char component[QNZ_PATH_MAX];
    for (const char *start = resolved + 1; *start != '\0';) {
        const char *end = std::strchr(start, '/');
        if (end == nullptr) end = start + std::strlen(start);
        std::size_t length = static_cast<std::size_t>(end - start);
        std::memcpy(component, start, length);
        component[length] = '\0';
        int next = openat(fd, component, WALK_FLAGS);
        close(fd);
        std::size_t prefix = static_cast<std::size_t>(end - resolved);
        // A component that turned into a link since realpath is opened as the
        // link itself, which O_DIRECTORY refuses.
        if (next < 0) return refuse(refusal, resolved, prefix, nullptr, errno);
        if (!check_component(next, resolved, prefix, refusal)) {
            close(next);
            return -1;
        }
        fd = next;
        start = *end == '/' ? end + 1 : end;
    }
    return fd;
}
