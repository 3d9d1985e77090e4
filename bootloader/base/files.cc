/*
 * Answers questions about paths and creates directories and links, each through a single system
 * call that leaves errno for the caller to read on failure.
 */
#include "base/files.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

bool file_exists(const char *path) {
    struct stat info;
    return stat(path, &info) == 0;
}

bool make_private_dir(const char *path) { return mkdir(path, 0700) == 0; }

bool make_symlink(const char *target, const char *link_path) {
    return symlink(target, link_path) == 0;
}

bool on_noexec_file_system(const char *path) {
    struct statvfs info;
    return statvfs(path, &info) == 0 && (info.f_flag & ST_NOEXEC) != 0;
}
