#include "archive/known_dirs.h"

#include <fcntl.h>
#include <unistd.h>

#include <new>
#include <string>
#include <unordered_set>

namespace {
// Only during one unpacking: outside it, a directory may go away between two
// calls (the tests remove their trees), and a stale answer would make a
// target unopenable.
std::unordered_set<std::string> *remembered = nullptr;

// The last directory a file was made in, kept open: the entries of one
// directory follow each other in the TOC.
std::string *kept_path = nullptr;
int kept_fd = -1;

void forget_kept() {
    if (kept_fd >= 0) close(kept_fd);
    kept_fd = -1;
    delete kept_path;
    kept_path = nullptr;
}
}  // namespace

void known_dirs_begin() {
    known_dirs_end();
    remembered = new (std::nothrow) std::unordered_set<std::string>();
}

void known_dirs_end() {
    forget_kept();
    delete remembered;
    remembered = nullptr;
}

bool known_dirs_has(const char *path) {
    return remembered != nullptr && remembered->count(path) != 0;
}

void known_dirs_add(const char *path) {
    if (remembered == nullptr) return;
    try {
        remembered->insert(path);
    } catch (...) {
        // Without memory it is only looked up again next time.
    }
}

int known_dirs_open(const char *path) {
    if (kept_path == nullptr || *kept_path != path) return -1;
    return fcntl(kept_fd, F_DUPFD_CLOEXEC, 0);
}

void known_dirs_keep_open(const char *path, int fd) {
    if (remembered == nullptr) return;
    forget_kept();
    try {
        kept_path = new std::string(path);
    } catch (...) {
        return;
    }
    kept_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (kept_fd < 0) forget_kept();
}
