#include "launcher/executable_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/environment.h"
#include "base/paths.h"

namespace {

// True when the file named by path is the dynamic loader (ld-linux-x86-64.so.2
// and the like): the program was then started as "ld.so program".
bool is_dynamic_loader(const char *path) {
    char base[QNZ_PATH_MAX];
    if (!base_of(base, path)) return false;
    char soname[65];
    int version;
    return std::sscanf(base, "ld-%64[^.].so.%d", soname, &version) == 2;
}

// The executable's path from argv[0], as the shell would have found it.
bool path_from_argv0(char *destination, const char *argv0) {
    if (std::strchr(argv0, '/') != nullptr) return make_absolute_path(destination, argv0);
    char scratch[QNZ_PATH_MAX];
    if (!find_in_search_path(scratch, argv0)) {
        std::size_t length = std::strlen(argv0);
        if (length >= QNZ_PATH_MAX) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::memcpy(scratch, argv0, length + 1);
    }
    return make_absolute_path(destination, scratch);
}

}  // namespace

bool resolve_executable_path(char *destination, const char *argv0) {
    if (argv0 == nullptr) argv0 = "";
    // A full buffer means the link was cut short; that counts as a failed read.
    ssize_t length = readlink("/proc/self/exe", destination, QNZ_PATH_MAX);
    bool read_ok = length >= 0 && static_cast<std::size_t>(length) < QNZ_PATH_MAX;
    if (read_ok) destination[length] = '\0';
    if (!read_ok || is_dynamic_loader(destination)) {
        if (!path_from_argv0(destination, argv0)) return false;
    }
    struct stat info;
    if (lstat(destination, &info) == 0 && S_ISLNK(info.st_mode)) {
        char resolved[PATH_MAX];
        if (realpath(destination, resolved) == nullptr) return false;
        std::size_t resolved_length = std::strlen(resolved);
        if (resolved_length >= QNZ_PATH_MAX) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::memcpy(destination, resolved, resolved_length + 1);
    }
    return true;
}

bool make_absolute_path(char *destination, const char *path) {
    char base[QNZ_PATH_MAX], directory[QNZ_PATH_MAX], resolved[PATH_MAX];
    if (!base_of(base, path) || !dir_of(directory, path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (realpath(directory, resolved) == nullptr) return false;
    if (compose_path(destination, resolved, base)) return true;
    errno = ENAMETOOLONG;
    return false;
}

bool find_in_search_path(char *destination, const char *name) {
    char *search_path = env_copy("PATH");
    if (search_path == nullptr) return false;
    bool found = false;
    // strtok-style splitting skips empty entries instead of taking them as ".".
    char *state = nullptr;
    for (char *entry = strtok_r(search_path, ":", &state); entry != nullptr && !found;
         entry = strtok_r(nullptr, ":", &state)) {
        struct stat info;
        found = compose_path(destination, entry, name) && stat(destination, &info) == 0;
    }
    std::free(search_path);
    return found;
}

bool side_archive_path(char *destination, const char *executable_path) {
    int length = std::snprintf(destination, QNZ_PATH_MAX, "%s.pkg", executable_path);
    return length >= 0 && static_cast<std::size_t>(length) < QNZ_PATH_MAX;
}
