#include "launcher/marker_trust.h"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/format_names.h"
#include "base/environment.h"
#include "base/messages.h"

namespace {

constexpr std::size_t KEY_BYTES = 16;
constexpr std::size_t KEY_DIGITS = 2 * KEY_BYTES;

// Copies the variable into destination (size bytes) and removes it; an unset
// variable, or one that does not fit, leaves destination empty.
void take_variable(const char *name, char *destination, std::size_t size) {
    destination[0] = '\0';
    if (char *value = env_copy(name)) {
        // A value that is too long is dropped whole, because a cut one could still read as a valid
        // but different number.
        if (std::strlen(value) < size) std::strcpy(destination, value);
        std::free(value);
    }
    env_remove(name);
}

// Upper-case digits are refused, as the sender writes lower case only. The exact length also lets
// key_file_matches compare 32 bytes without running past the key.
bool is_key(const char *text) {
    if (std::strlen(text) != KEY_DIGITS) return false;
    for (const char *c = text; *c; ++c)
        if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f'))) return false;
    return true;
}

// The pid marker as a number; -1 unless it is plain decimal.
long pid_of(const char *text) {
    // Requiring a leading digit rejects the empty string, blanks and signs, which strtol would
    // accept; "12x" fails on its end pointer.
    if (text[0] < '0' || text[0] > '9') return -1;
    char *end = nullptr;
    long value = std::strtol(text, &end, 10);
    return *end == '\0' ? value : -1;
}

MARKER_TRUST refuse(const char *passed_dir, const char *reason) {
    report_error("LOADER: refusing the markers of another process (_ZEBPASS2=%s): %s!\n",
                 passed_dir, reason);
    return MARKERS_REFUSED;
}

// The key file's name for the parent with this pid, into name (64 bytes).
void key_file_name(char *name, long pid) { std::snprintf(name, 64, "%s-%ld", PASS_KEY_FILE, pid); }

// Whether the key file named name inside the open directory holds key; the
// file must be a regular file of the effective user, not a link.
bool key_file_matches(int directory_fd, const char *name, const char *key) {
    int fd = openat(directory_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info;
    // The one extra byte exposes a longer file: with 33 bytes or more, read returns 33 instead of
    // 32 and the match fails.
    char stored[KEY_DIGITS + 1] = {0};
    bool matches = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
                   read(fd, stored, sizeof stored) == static_cast<ssize_t>(KEY_DIGITS) &&
                   std::memcmp(stored, key, KEY_DIGITS) == 0;
    close(fd);
    return matches;
}

MARKER_TRUST check_from_parent(const char *passed_dir, const PASS_CREDENTIALS *credentials,
                               long parent_pid) {
    if (!is_key(credentials->key)) return refuse(passed_dir, "no key came with them");
    char name[64];
    key_file_name(name, parent_pid);
    // Ownership, mode and key are all checked through this descriptor, so they concern one
    // directory even if the path is renamed meanwhile.
    int fd = open(passed_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return refuse(passed_dir, "the directory cannot be opened");
    struct stat info;
    // The first failing test gives the reason. Mode 0700 passes, while 0750 & 077 leaves 050 and
    // is refused.
    const char *reason = nullptr;
    if (fstat(fd, &info) != 0 || info.st_uid != geteuid())
        reason = "the directory does not belong to this user";
    else if ((info.st_mode & 077) != 0)
        reason = "the directory is open to other users";
    else if (!key_file_matches(fd, name, credentials->key))
        reason = "the directory does not hold their key";
    // A key works once: after a match its file goes, so the same markers cannot be accepted again.
    if (reason == nullptr) unlinkat(fd, name, 0);
    close(fd);
    return reason == nullptr ? MARKERS_FROM_PARENT : refuse(passed_dir, reason);
}

}  // namespace

void take_pass_credentials(PASS_CREDENTIALS *credentials) {
    take_variable(ENV_PASS_PID, credentials->pid, sizeof credentials->pid);
    take_variable(ENV_PASS_KEY, credentials->key, sizeof credentials->key);
    char lock_fd[24];
    take_variable(ENV_CACHE_LOCK_FD, lock_fd, sizeof lock_fd);
    long number = pid_of(lock_fd);
    credentials->cache_lock_fd = number >= 0 && number <= INT_MAX ? static_cast<int>(number) : -1;
}

bool started_secure() { return getauxval(AT_SECURE) != 0; }

MARKER_TRUST marker_trust_check(const char *passed_dir, bool onedir_mode,
                                const PASS_CREDENTIALS *credentials, const char *home_dir,
                                bool cache_entry_checked, bool at_secure, bool one_file) {
    if (at_secure)
        return refuse(passed_dir, "this process runs with set-id bits or file capabilities");
    long pid = pid_of(credentials->pid);
    // A one-file executable copied beside files of somebody else's would
    // otherwise run from them as if it were a onedir folder restarting.
    if (pid == static_cast<long>(getpid()) && onedir_mode) {
        if (one_file) return refuse(passed_dir, "a one-file executable takes no onedir restart");
        if (std::strcmp(passed_dir, home_dir) == 0) return MARKERS_FROM_RESTART;
        return refuse(passed_dir, "a restart runs from its own home directory only");
    }
    // Whoever starts this executable with exec can give it any pid marker:
    // a restart is let through only to run from where this archive would
    // run anyway.
    if (pid == static_cast<long>(getpid()) && credentials->cache_lock_fd >= 0) {
        if (!one_file) return refuse(passed_dir, "a onedir executable has no extraction cache");
        if (cache_entry_checked) return MARKERS_FROM_CACHE_RESTART;
        return refuse(passed_dir, "a restart runs from its own extraction cache entry only");
    }
    if (pid > 0 && pid == static_cast<long>(getppid())) {
        if (!one_file) return refuse(passed_dir, "a onedir executable is never a one-file child");
        return check_from_parent(passed_dir, credentials, pid);
    }
    return refuse(passed_dir, "they were set neither by this process nor by its parent");
}

namespace {
int set_pass_pid() {
    char pid[24];
    std::snprintf(pid, sizeof pid, "%ld", static_cast<long>(getpid()));
    if (env_put(ENV_PASS_PID, pid)) return 0;
    report_error("LOADER: failed to set %s!\n", ENV_PASS_PID);
    return -1;
}
}  // namespace

int pass_credentials_for_restart() { return set_pass_pid(); }

int pass_credentials_for_child(const char *directory) {
    unsigned char bytes[KEY_BYTES];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        report_system_error("getrandom", "LOADER: failed to make a key for the child!\n");
        return -1;
    }
    char key[KEY_DIGITS + 1];
    // Each round writes two digits and a terminator that the next round overwrites: byte 10
    // becomes "0a", and the last terminator lands at key[32].
    for (std::size_t i = 0; i < KEY_BYTES; ++i) std::snprintf(key + 2 * i, 3, "%02x", bytes[i]);
    char name[64];
    key_file_name(name, static_cast<long>(getpid()));
    int directory_fd = open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // O_EXCL makes an existing file of that name an error, so the key never goes into a file
    // someone else created.
    int fd = directory_fd < 0 ? -1
                              : openat(directory_fd, name,
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool written = fd >= 0 && write(fd, key, KEY_DIGITS) == static_cast<ssize_t>(KEY_DIGITS);
    // A write error may surface only at close, so a failed close counts as an unwritten key.
    if (fd >= 0 && close(fd) != 0) written = false;
    if (directory_fd >= 0) close(directory_fd);
    if (!written) {
        report_system_error("open", "LOADER: failed to write the key file %s/%s!\n", directory,
                            name);
        return -1;
    }
    // The variables are set only once the key file is complete, since the child looks for it as
    // soon as it checks them.
    if (set_pass_pid() != 0) return -1;
    if (env_put(ENV_PASS_KEY, key)) return 0;
    report_error("LOADER: failed to set %s!\n", ENV_PASS_KEY);
    return -1;
}
