#include "archive/extraction_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/bulk_extraction.h"
#include "archive/cache_entry_check.h"
#include "archive/cache_entry_sync.h"
#include "archive/extraction_dir.h"
#include "archive/format_names.h"
#include "archive/reader.h"
#include "base/debug_log.h"
#include "base/environment.h"
#include "base/messages.h"
#include "base/paths.h"

namespace {

constexpr char CACHE_DIR_NAME[] = "quenza";
/// The extraction cache's own level under quenza/, which the packer's build
/// cache shares.
constexpr char APPS_DIR_NAME[] = "apps";
constexpr std::size_t MAX_NAME = 128;
constexpr std::size_t MIN_DIGEST = 8;
constexpr std::size_t MAX_DIGEST = 64;
constexpr std::size_t STAMP_MAX = 512;

/// The paths and descriptors of one cache lookup.
struct CACHE_PLACE {
    char base[QNZ_PATH_MAX];                     // .../quenza
    char entry_name[MAX_NAME + MAX_DIGEST + 2];  // NAME-DIGEST
    char path[QNZ_PATH_MAX];                     // base/NAME-DIGEST
    char stamp[STAMP_MAX];                       // what the stamp of a complete directory holds
    int base_fd;
};

/// The descriptor of the directory this start runs from, locked shared for
/// as long as the process lives (closed on exec: a child does not need it,
/// the waiting parent holds it; a restart in place is handed it on purpose).
int held_lock_fd = -1;

bool is_hex_digest(const char *text) {
    std::size_t length = std::strlen(text);
    if (length < MIN_DIGEST || length > MAX_DIGEST) return false;
    for (const char *p = text; *p; ++p)
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
    return true;
}

bool is_plain_name(const char *name) {
    std::size_t length = std::strlen(name);
    return length > 0 && length <= MAX_NAME && name[0] != '.' && std::strchr(name, '/') == nullptr;
}

/// Whether the directory open at fd belongs to this user and, when strict,
/// is closed to everyone else; otherwise at least nobody else may write it.
bool is_private(int fd, bool strict) {
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) return false;
    return (info.st_mode & (strict ? 077 : 022)) == 0;
}

/// Opens (creating it with mode 0700 when missing) the directory name under
/// parent_fd, or the absolute path name when parent_fd is AT_FDCWD; -1 when
/// it cannot be opened or is not private.
int open_level(int parent_fd, const char *name, bool strict) {
    bool created = mkdirat(parent_fd, name, 0700) == 0;
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (parent_fd == AT_FDCWD ? 0 : O_NOFOLLOW);
    int fd = openat(parent_fd, name, flags);
    if (fd < 0) return -1;
    // A level made now is ours whatever the umask did to its mode.
    if (created) fchmod(fd, 0700);
    if (!is_private(fd, strict)) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

bool stamp_matches(int directory_fd, const char *expected) {
    int fd = openat(directory_fd, CACHE_STAMP_NAME, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    char found[STAMP_MAX];
    ssize_t length = read(fd, found, sizeof found);
    close(fd);
    std::size_t wanted = std::strlen(expected);
    return length == static_cast<ssize_t>(wanted) && std::memcmp(found, expected, wanted) == 0;
}

/// Writes the stamp durably, after everything else of the entry is on disk:
/// a crash must never leave a stamp that vouches for files that were lost.
bool write_stamp(const ARCHIVE_STATUS *status, int directory_fd, const char *text) {
    if (!cache_entry_sync(status, directory_fd)) return false;
    int fd = openat(directory_fd, CACHE_STAMP_NAME,
                    O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::size_t length = std::strlen(text);
    bool written = write(fd, text, length) == static_cast<ssize_t>(length) && fsync(fd) == 0;
    return close(fd) == 0 && written && fsync(directory_fd) == 0;
}

/// The failure of a start that had to unpack into the cache: something there
/// stays in the way until the entry is cleared (or the disk emptied).
void report_cache_failure(const char *what, const char *path) {
    report_error(
        "LOADER: cannot unpack into the extraction cache %s (%s): %s; `quenza cache clear` "
        "removes its entries\n",
        path, what, std::strerror(errno));
}

void refuse(const char *what, const char *path) {
    report_error(
        "WARNING: cannot use the extraction cache %s (%s): %s; unpacking into a "
        "temporary directory instead\n",
        path, what, std::strerror(errno));
}

/// Fills place for the archive; false after reporting (when report is set)
/// why the cache cannot be used.
bool find_place(const ARCHIVE_STATUS *status, const char *digest, CACHE_PLACE *place, bool report) {
    char name[QNZ_PATH_MAX];
    if (!base_of(name, status->executable_path) || !is_plain_name(name) || !is_hex_digest(digest)) {
        errno = EINVAL;
        if (report) refuse("unusable name or digest", status->executable_path);
        return false;
    }
    int written = std::snprintf(place->entry_name, sizeof place->entry_name, "%s-%s", name, digest);
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof place->entry_name ||
        !extraction_cache_base(place->base) ||
        !compose_path(place->path, place->base, place->entry_name)) {
        errno = ENAMETOOLONG;
        if (report) refuse("no cache directory", "$XDG_CACHE_HOME or $HOME");
        return false;
    }
    std::snprintf(place->stamp, sizeof place->stamp, "quenza extraction cache\n%s\n%u\n",
                  place->entry_name, status->cookie.archive_length);
    char quenza[QNZ_PATH_MAX], root[QNZ_PATH_MAX];
    dir_of(quenza, place->base);
    dir_of(root, quenza);
    int root_fd = open_level(AT_FDCWD, root, false);
    int quenza_fd = root_fd >= 0 ? open_level(root_fd, CACHE_DIR_NAME, false) : -1;
    place->base_fd = quenza_fd >= 0 ? open_level(quenza_fd, APPS_DIR_NAME, true) : -1;
    if (root_fd >= 0) close(root_fd);
    if (quenza_fd >= 0) close(quenza_fd);
    if (place->base_fd < 0) {
        if (report)
            refuse(quenza_fd >= 0 ? "not private to this user" : "cache root unusable",
                   place->base);
        return false;
    }
    return true;
}

/// Whether name is NAME-DIGEST of this application (a hex digest after the
/// application's own name), or a temporary ".NAME-DIGEST.XXXXXX" of it.
bool is_entry_of(const char *name, const char *app_name) {
    if (name[0] == '.') ++name;
    std::size_t length = std::strlen(app_name);
    if (std::strncmp(name, app_name, length) != 0 || name[length] != '-') return false;
    const char *digest = name + length + 1;
    std::size_t digits = 0;
    while ((digest[digits] >= '0' && digest[digits] <= '9') ||
           (digest[digits] >= 'a' && digest[digits] <= 'f'))
        ++digits;
    return digits >= MIN_DIGEST && (digest[digits] == '\0' || digest[digits] == '.');
}

/// Removes this application's other entries that no start is using: those
/// on which an exclusive lock can be had at once.
void remove_old_entries(const CACHE_PLACE *place, const char *app_name) {
    int listing_fd = dup(place->base_fd);
    DIR *listing = listing_fd >= 0 ? fdopendir(listing_fd) : nullptr;
    if (!listing) {
        if (listing_fd >= 0) close(listing_fd);
        return;
    }
    while (struct dirent *item = readdir(listing)) {
        if (std::strcmp(item->d_name, place->entry_name) == 0 ||
            !is_entry_of(item->d_name, app_name))
            continue;
        int fd =
            openat(place->base_fd, item->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        char path[QNZ_PATH_MAX];
        if (is_private(fd, true) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            compose_path(path, place->base, item->d_name))
            remove_directory_tree(path);
        close(fd);
    }
    closedir(listing);
}

/// Keeps the shared lock of fd for the rest of the process and takes path
/// as the record's directory.
CACHE_USE use_directory(ARCHIVE_STATUS *status, int fd, const char *path) {
    if (held_lock_fd >= 0) close(held_lock_fd);
    held_lock_fd = fd;
    if (!extraction_dir_use(status, path)) return CACHE_FAILED;
    report_step("running from the extraction cache %s\n", path);
    return CACHE_READY;
}

/// The published directory, if complete: open, locked shared, stamp and
/// files checked under the lock (a removal may have run before it was had);
/// -1 otherwise. foreign tells that something not private to this user
/// stands there; damage, what is wrong with a stamped entry's files.
int open_complete(const ARCHIVE_STATUS *status, const CACHE_PLACE *place, bool *foreign,
                  ENTRY_DAMAGE *damage) {
    *foreign = false;
    *damage = {ENTRY_WHOLE, nullptr, 0, 0};
    int fd =
        openat(place->base_fd, place->entry_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Anything there but a directory this user may open is not ours.
        *foreign = errno != ENOENT;
        return -1;
    }
    if (!is_private(fd, true)) *foreign = true;
    if (*foreign || flock(fd, LOCK_SH) != 0 || !stamp_matches(fd, place->stamp) ||
        !cache_entry_is_whole(status, fd, damage)) {
        close(fd);
        return -1;
    }
    return fd;
}

/// Makes what was published (or swapped in) survive a crash.
void sync_publication(const CACHE_PLACE *place) { fsync(place->base_fd); }

/// Makes the temporary sibling (its path into temp) and returns it open and
/// locked exclusively. Until it is locked, a concurrent start cleaning up may
/// take it for abandoned and remove it: then another is made.
int make_locked_temp(const CACHE_PLACE *place, char *temp) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        int written =
            std::snprintf(temp, QNZ_PATH_MAX, "%s/.%s.XXXXXX", place->base, place->entry_name);
        if (written < 0 || static_cast<std::size_t>(written) >= QNZ_PATH_MAX || !mkdtemp(temp))
            return -1;
        int fd = openat(place->base_fd, std::strrchr(temp, '/') + 1,
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat info;
        if (fd >= 0 && flock(fd, LOCK_EX) == 0 && fstat(fd, &info) == 0 && info.st_nlink > 0)
            return fd;
        if (fd >= 0) close(fd);
    }
    return -1;
}

/// Unpacks into a new temporary sibling and publishes it; the result, with
/// the record's directory set on CACHE_READY. replacing tells that a damaged
/// entry stands there: a start that cannot replace it fails rather than
/// unpacking elsewhere at every start from then on, unnoticed.
CACHE_USE unpack_and_publish(ARCHIVE_STATUS *status, const STATUS_SINK *progress,
                             const CACHE_PLACE *place, const char *app_name, bool replacing) {
    char temp[QNZ_PATH_MAX];
    int fd = make_locked_temp(place, temp);
    if (fd < 0 && replacing) {
        report_cache_failure("cannot make a directory", place->path);
        return CACHE_FAILED;
    }
    if (fd < 0) {
        refuse("cannot make a directory", place->base);
        return CACHE_REFUSED;
    }
    const char *temp_name = std::strrchr(temp, '/') + 1;
    char run_dir[QNZ_PATH_MAX];
    std::memcpy(run_dir, status->extraction_dir, sizeof run_dir);
    if (!extraction_dir_use(status, temp) || unpack_required_entries(status, progress) != 0 ||
        !write_stamp(status, fd, place->stamp)) {
        report_cache_failure("unpacking failed", place->path);
        close(fd);
        remove_directory_tree(temp);
        return CACHE_FAILED;
    }
    if (renameat2(place->base_fd, temp_name, place->base_fd, place->entry_name, RENAME_NOREPLACE) !=
        0) {
        bool taken = errno == EEXIST || errno == ENOTEMPTY;
        bool foreign = false;
        ENTRY_DAMAGE damage;
        int winner = taken ? open_complete(status, place, &foreign, &damage) : -1;
        if (winner < 0 && taken && !foreign &&
            renameat2(place->base_fd, temp_name, place->base_fd, place->entry_name,
                      RENAME_EXCHANGE) == 0) {
            // What stood there was damaged: ours replaces it, and it goes
            // unless a start still runs from it.
            sync_publication(place);
            flock(fd, LOCK_SH);
            remove_old_entries(place, app_name);
            return use_directory(status, fd, place->path);
        }
        close(fd);
        remove_directory_tree(temp);
        if (winner >= 0) return use_directory(status, winner, place->path);
        extraction_dir_use(status, run_dir);
        refuse("cannot publish", place->path);
        return CACHE_REFUSED;
    }
    sync_publication(place);
    flock(fd, LOCK_SH);
    remove_old_entries(place, app_name);
    return use_directory(status, fd, place->path);
}

void report_damage(const CACHE_PLACE *place, const ENTRY_DAMAGE *damage) {
    char described[QNZ_PATH_MAX + 64];
    cache_entry_describe(damage, described, sizeof described);
    report_error("WARNING: the extraction cache entry %s was damaged (%s); unpacking it again\n",
                 place->path, described);
}

}  // namespace

bool extraction_cache_base(char *buffer) {
    const char *xdg = std::getenv("XDG_CACHE_HOME");
    const char *home = std::getenv("HOME");
    int written;
    if (xdg && xdg[0] == '/')
        written =
            std::snprintf(buffer, QNZ_PATH_MAX, "%s/%s/%s", xdg, CACHE_DIR_NAME, APPS_DIR_NAME);
    else if (home && home[0] == '/')
        written = std::snprintf(buffer, QNZ_PATH_MAX, "%s/.cache/%s/%s", home, CACHE_DIR_NAME,
                                APPS_DIR_NAME);
    else
        return false;
    return written > 0 && static_cast<std::size_t>(written) < QNZ_PATH_MAX;
}

CACHE_USE extraction_cache_take(ARCHIVE_STATUS *status, const STATUS_SINK *progress) {
    const char *digest = archive_option_value(status, OPTION_ONEFILE_CACHE);
    if (digest == nullptr) return CACHE_NOT_WANTED;
    // A directory taken earlier by this process is given up: its lock must
    // not keep this start from removing it as an older entry.
    if (held_lock_fd >= 0) close(held_lock_fd);
    held_lock_fd = -1;
    CACHE_PLACE place;
    if (!find_place(status, digest, &place, true)) return CACHE_REFUSED;
    CACHE_USE use;
    bool foreign = false;
    ENTRY_DAMAGE damage;
    int fd = open_complete(status, &place, &foreign, &damage);
    if (fd >= 0) {
        use = use_directory(status, fd, place.path);
    } else if (foreign) {
        errno = EPERM;
        refuse("not private to this user", place.path);
        use = CACHE_REFUSED;
    } else {
        bool damaged = damage.kind != ENTRY_WHOLE;
        if (damaged) report_damage(&place, &damage);
        char app_name[QNZ_PATH_MAX];
        base_of(app_name, status->executable_path);
        use = unpack_and_publish(status, progress, &place, app_name, damaged);
    }
    close(place.base_fd);
    return use;
}

int extraction_cache_hand_over() {
    char number[16];
    std::snprintf(number, sizeof number, "%d", held_lock_fd);
    if (held_lock_fd < 0 || fcntl(held_lock_fd, F_SETFD, 0) != 0 ||
        !env_put(ENV_CACHE_LOCK_FD, number)) {
        report_error("LOADER: failed to hand the lock of the extraction cache over!\n");
        return -1;
    }
    return 0;
}

bool extraction_cache_resume(ARCHIVE_STATUS *status, const char *passed_dir, int lock_fd) {
    const char *digest = archive_option_value(status, OPTION_ONEFILE_CACHE);
    CACHE_PLACE place;
    if (digest == nullptr || !find_place(status, digest, &place, false)) return false;
    bool same = std::strcmp(place.path, passed_dir) == 0;
    int fd = same ? openat(place.base_fd, place.entry_name,
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                  : -1;
    struct stat entry, locked;
    same = fd >= 0 && is_private(fd, true) && fstat(fd, &entry) == 0 &&
           fstat(lock_fd, &locked) == 0 && entry.st_dev == locked.st_dev &&
           entry.st_ino == locked.st_ino;
    if (fd >= 0) close(fd);
    close(place.base_fd);
    // The lock normally came held; one that did not is taken now, without
    // waiting for a removal that may be under way, and the stamp tells
    // whether the entry is still whole.
    if (!same || flock(lock_fd, LOCK_SH | LOCK_NB) != 0 || !stamp_matches(lock_fd, place.stamp))
        return false;
    if (fcntl(lock_fd, F_SETFD, FD_CLOEXEC) != 0 || !extraction_dir_use(status, place.path))
        return false;
    if (held_lock_fd >= 0 && held_lock_fd != lock_fd) close(held_lock_fd);
    held_lock_fd = lock_fd;
    return true;
}

void extraction_cache_suggest_clear(const char *path) {
    // By place, not by the lock held: a splash screen's child runs from the
    // entry its parent holds.
    char base[QNZ_PATH_MAX], parent[QNZ_PATH_MAX];
    if (!extraction_cache_base(base) || !dir_of(parent, path) || std::strcmp(parent, base) != 0)
        return;
    report_error(
        "LOADER: %s is an extraction cache entry; if its files are damaged, `quenza cache "
        "clear` removes it and the next start unpacks it again\n",
        path);
}
