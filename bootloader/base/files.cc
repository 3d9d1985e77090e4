#include "base/files.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

bool file_exists(const char *path) {
    struct stat info;
    return stat(path, &info) == 0;
}

bool on_noexec_file_system(const char *path) {
    struct statvfs info;
    return statvfs(path, &info) == 0 && (info.f_flag & ST_NOEXEC) != 0;
}
