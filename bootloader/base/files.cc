#include "base/files.h"

#include <sys/stat.h>
#include <unistd.h>

int file_exists(const char *path) {
    struct stat info;
    return stat(path, &info) == 0 ? 1 : 0;
}

int make_private_dir(const char *path) { return mkdir(path, 0700) == 0 ? 0 : -1; }

int make_symlink(const char *target, const char *link_path) {
    return symlink(target, link_path) == 0 ? 0 : -1;
}
