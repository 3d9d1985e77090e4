#include "base/private_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/tree_removal.h"

namespace {

constexpr char NAME_CHARACTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t NAME_CHARACTER_COUNT = sizeof NAME_CHARACTERS - 1;
constexpr std::size_t RANDOM_LENGTH = 6;
constexpr int NAME_ATTEMPTS = 100;
constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

/// Replaces the last six characters of name with random ones.
void fill_random(char *name, std::size_t length, int attempt) {
    unsigned char bytes[RANDOM_LENGTH];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        // No entropy yet, so early in boot: the clock and the process id
        // still differ between the runs that could meet here.
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        unsigned long mix = static_cast<unsigned long>(now.tv_nsec) ^
                            (static_cast<unsigned long>(getpid()) << 16) ^
                            static_cast<unsigned long>(attempt) * 2654435761ul;
        for (unsigned char &byte : bytes) {
            byte = static_cast<unsigned char>(mix);
            mix = mix * 6364136223846793005ul + 1442695040888963407ul;
            byte ^= static_cast<unsigned char>(mix >> 33);
        }
    }
    for (std::size_t i = 0; i < RANDOM_LENGTH; ++i)
        name[length - RANDOM_LENGTH + i] = NAME_CHARACTERS[bytes[i] % NAME_CHARACTER_COUNT];
}

/// Creates and locks the lock file of the directory open at fd; the lock
/// descriptor, or -1 with errno EWOULDBLOCK when a cleaner took the lock
/// first (it then removes the directory), or another errno.
int lock_new_dir(int fd) {
    int lock_fd =
        openat(fd, LOCK_FILE_NAME, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock_fd < 0) return -1;
    int saved_errno = EWOULDBLOCK;
    if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
        // A cleaner may have locked the file between its creation and our
        // flock, removed the directory and let go: the lock then stands on
        // a file no longer linked, and the directory is gone.
        struct stat info;
        if (fstat(lock_fd, &info) == 0 && info.st_nlink > 0) return lock_fd;
    } else {
        saved_errno = errno;
    }
    close(lock_fd);
    errno = saved_errno;
    return -1;
}

/// Opens the directory name just made under base_fd and checks that it is
/// ours; the descriptor or -1.
int open_made_dir(int base_fd, const char *name) {
    int fd = openat(base_fd, name, DIRECTORY_FLAGS);
    if (fd < 0) return -1;
    struct stat info;
    if (fstat(fd, &info) != 0 || info.st_uid != geteuid()) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    // mkdirat's mode was narrowed by the umask; 0700 is what is meant.
    fchmod(fd, 0700);
    return fd;
}

/// Whether the directory open at directory_fd, owned by this user, has a lock
/// file that no one holds; the lock is then held through *lock_fd.
bool take_stale_lock(int directory_fd, int *lock_fd) {
    struct stat info;
    if (fstat(directory_fd, &info) != 0 || info.st_uid != geteuid()) return false;
    // O_NONBLOCK: whatever stands there instead of a file must not block us.
    *lock_fd = openat(directory_fd, LOCK_FILE_NAME, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (*lock_fd < 0) return false;
    return fstat(*lock_fd, &info) == 0 && S_ISREG(info.st_mode) &&
           flock(*lock_fd, LOCK_EX | LOCK_NB) == 0;
}

/// Whether name was a stale directory, now removed.
bool remove_if_stale(int listing_fd, const char *name) {
    struct stat info;
    if (fstatat(listing_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != geteuid())
        return false;
    int directory_fd = openat(listing_fd, name, DIRECTORY_FLAGS);
    if (directory_fd < 0) return false;
    int lock_fd = -1;
    bool removed = false;
    if (take_stale_lock(directory_fd, &lock_fd)) {
        // The lock is held until the directory is gone, so that a second
        // cleaner leaves it to us.
        remove_tree_contents(directory_fd);
        removed = unlinkat(listing_fd, name, AT_REMOVEDIR) == 0;
    }
    if (lock_fd >= 0) close(lock_fd);
    close(directory_fd);
    return removed;
}

}  // namespace

bool private_dir_create(int base_fd, char *name_template, PRIVATE_DIR *made) {
    *made = NO_PRIVATE_DIR;
    std::size_t length = std::strlen(name_template);
    if (length < RANDOM_LENGTH ||
        std::strcmp(name_template + length - RANDOM_LENGTH, "XXXXXX") != 0) {
        errno = EINVAL;
        return false;
    }
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        fill_random(name_template, length, attempt);
        if (mkdirat(base_fd, name_template, 0700) != 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        int fd = open_made_dir(base_fd, name_template);
        if (fd < 0) return false;
        int lock_fd = lock_new_dir(fd);
        if (lock_fd >= 0) {
            *made = {fd, lock_fd};
            return true;
        }
        int saved_errno = errno;
        if (saved_errno != EWOULDBLOCK) {
            remove_tree_contents(fd);
            unlinkat(base_fd, name_template, AT_REMOVEDIR);
        }
        close(fd);
        if (saved_errno != EWOULDBLOCK) {
            errno = saved_errno;
            return false;
        }
    }
    errno = EEXIST;
    return false;
}

void private_dir_close(PRIVATE_DIR *made) {
    if (made->lock_fd >= 0) close(made->lock_fd);
    if (made->fd >= 0) close(made->fd);
    *made = NO_PRIVATE_DIR;
}

bool private_dir_name_matches(const char *name, const char *prefix) {
    std::size_t prefix_length = std::strlen(prefix);
    if (std::strncmp(name, prefix, prefix_length) != 0) return false;
    const char *rest = name + prefix_length;
    if (std::strlen(rest) != RANDOM_LENGTH) return false;
    for (const char *c = rest; *c != '\0'; ++c) {
        if (std::strchr(NAME_CHARACTERS, *c) == nullptr) return false;
    }
    return true;
}

bool private_dirs_none_besides(int base_fd, std::size_t known) {
    struct stat info;
    if (fstat(base_fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_nlink < 2) return false;
    return static_cast<std::size_t>(info.st_nlink) - 2 == known;
}

std::size_t private_dirs_remove_stale(int base_fd, const char *prefix, std::size_t max_examined) {
    int listing_fd = openat(base_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return 0;
    DIR *listing = fdopendir(listing_fd);
    if (listing == nullptr) {
        close(listing_fd);
        return 0;
    }
    std::size_t examined = 0;
    std::size_t removed = 0;
    while (examined < max_examined) {
        struct dirent *entry = readdir(listing);
        if (entry == nullptr) break;
        if (!private_dir_name_matches(entry->d_name, prefix)) continue;
        ++examined;
        if (remove_if_stale(listing_fd, entry->d_name)) ++removed;
    }
    closedir(listing);
    return removed;
}
