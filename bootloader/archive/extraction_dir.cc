#include "archive/extraction_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "archive/format_names.h"
#include "archive/reader.h"
#include "base/messages.h"
#include "base/paths.h"
#include "base/tree_removal.h"

namespace {

constexpr char TEMPLATE[] = "_ZEBXXXXXX";
constexpr char TEMPLATE_PREFIX[] = "_ZEB";
// Three variables and three fixed paths give at most six failures per call, which fits
// TEMP_DIR_CANDIDATES; beyond that limit try_base drops the note.
constexpr const char *ENVIRONMENT_BASES[] = {"TMPDIR", "TEMP", "TMP"};
constexpr const char *FIXED_BASES[] = {"/tmp", "/var/tmp", "/usr/tmp"};

/// Copies base into buffer and tries it, noting a failure; a base that does
/// not fit fails like any other candidate.
bool try_base(char *buffer, const char *base, PRIVATE_DIR *made, TEMP_DIR_FAILURES *failures) {
    DIR_REFUSAL scratch;
    bool noted = failures->count < TEMP_DIR_CANDIDATES;
    DIR_REFUSAL *refusal = noted ? &failures->refusals[failures->count] : &scratch;
    std::size_t length = std::strlen(base);
    bool made_here = false;
    if (length >= QNZ_PATH_MAX) {
        std::memcpy(refusal->path, base, QNZ_PATH_MAX - 1);
        refusal->path[QNZ_PATH_MAX - 1] = '\0';
        refusal->reason = nullptr;
        refusal->error = ENAMETOOLONG;
    } else {
        std::memcpy(buffer, base, length + 1);
        made_here = temp_dir_try(buffer, made, refusal);
    }
    // The pointer is kept, not a copy, so the base string must stay unchanged until the failures
    // are reported. The count moves on only after its refusal slot has been filled.
    if (!made_here && noted) failures->candidates[failures->count++] = base;
    return made_here;
}

/// One line naming a failed candidate and the cause; the directory at fault
/// is named too when it is not the candidate itself (one above it).
void report_candidate(const char *lead, const char *candidate, const DIR_REFUSAL *refusal) {
    // A reason reads on from the path, while an error text follows a colon. If /x/link resolves to
    // a directory /x/dir that others can read, extraction_dir_adopt's line ends "/x/link: /x/dir
    // is not a private directory of this user".
    const char *cause = dir_refusal_cause(refusal);
    if (std::strcmp(candidate, refusal->path) == 0)
        report_error("%s%s: %s\n", lead, candidate, cause);
    else if (refusal->reason)
        report_error("%s%s: %s %s\n", lead, candidate, refusal->path, cause);
    else
        report_error("%s%s: %s: %s\n", lead, candidate, refusal->path, cause);
}

}  // namespace

int extraction_dir_make(ARCHIVE_STATUS *status) {
    if (status->extraction_dir_ready) return 0;
    const char *base = archive_option_value(status, OPTION_RUNTIME_TMPDIR);
    TEMP_DIR_FAILURES failures;
    failures.count = 0;
    if (!temp_dir_create(status->extraction_dir, base, &status->extraction_handles, &failures)) {
        report_error("Cannot create temporary directory!\n");
        for (int i = 0; i < failures.count; ++i)
            report_candidate("  ", failures.candidates[i], &failures.refusals[i]);
        return -1;
    }
    // A base refused as unsafe is said even when a later one served: the
    // user chose it and would otherwise not learn why it was passed over.
    for (int i = 0; i < failures.count; ++i) {
        // Failures that carry only an error number, such as an overlong base, stay silent once
        // another base has worked.
        if (failures.refusals[i].reason)
            report_candidate("WARNING: temporary directory not made under ", failures.candidates[i],
                             &failures.refusals[i]);
    }
    status->extraction_dir_fd = status->extraction_handles.fd;
    status->extraction_dir_ready = true;
    return 0;
}

bool extraction_dir_use(ARCHIVE_STATUS *status, const char *path) {
    std::size_t length = std::strlen(path);
    if (length >= QNZ_PATH_MAX) return false;
    // memmove allows path to lie inside the record's own buffers.
    std::memmove(status->extraction_dir, path, length + 1);
    std::memmove(status->runtime_dir, path, length + 1);
    // No descriptor belongs to this path. The record's extraction_handles stay untouched, so a
    // directory made earlier can still be removed through them.
    status->extraction_dir_fd = -1;
    status->extraction_dir_ready = true;
    return true;
}

int extraction_dir_adopt(ARCHIVE_STATUS *status, const char *path) {
    char resolved[QNZ_PATH_MAX];
    DIR_REFUSAL refusal;
    int fd = trusted_dir_open(path, resolved, &refusal);
    if (fd >= 0) {
        struct stat info;
        // Any group or other permission bit refuses the directory: 0700 & 077 is 0, but 0750 & 077
        // leaves 050. Asking the descriptor checks the very directory that was opened.
        if (fstat(fd, &info) != 0 || info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
            std::memcpy(refusal.path, resolved, sizeof resolved);
            refusal.reason = "is not a private directory of this user";
            refusal.error = 0;
            close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        report_candidate("LOADER: refusing to run from ", path, &refusal);
        return -1;
    }
    close(fd);
    return extraction_dir_use(status, resolved) ? 0 : -1;
}

bool extraction_dir_share(ARCHIVE_STATUS *dependency, const ARCHIVE_STATUS *main_status) {
    if (!extraction_dir_use(dependency, main_status->extraction_dir)) return false;
    // Must follow extraction_dir_use, which has just set the flag to true and the descriptor to
    // -1. The handles are not passed on, so removal stays with the main record.
    dependency->extraction_dir_ready = main_status->extraction_dir_ready;
    dependency->extraction_dir_fd = main_status->extraction_dir_fd;
    return true;
}

void extraction_dir_remove(ARCHIVE_STATUS *status, const char *made_path) {
    PRIVATE_DIR *made = &status->extraction_handles;
    if (made->lock_fd < 0) return;
    // Through the descriptor, so that nothing outside the directory made is
    // touched; its own name is safe to use, since no other user can change
    // the directories above it.
    remove_tree_contents(made->fd);
    rmdir(made_path);
    // The borrowed number is cleared before its descriptor closes, or the record would keep one
    // that may be reused for another file.
    if (status->extraction_dir_fd == made->fd) status->extraction_dir_fd = -1;
    private_dir_close(made);
}

bool temp_dir_create(char *buffer, const char *base, PRIVATE_DIR *made,
                     TEMP_DIR_FAILURES *failures) {
    // An explicit base has no fallback: if it fails, the environment and the fixed paths are not
    // tried.
    if (base) return try_base(buffer, base, made, failures);
    for (const char *variable : ENVIRONMENT_BASES) {
        const char *value = std::getenv(variable);
        // An unset or empty variable is passed over without counting as a failure.
        if (value && value[0] != '\0' && try_base(buffer, value, made, failures)) return true;
    }
    for (const char *directory : FIXED_BASES) {
        if (try_base(buffer, directory, made, failures)) return true;
    }
    return false;
}

namespace {

/// The base the last extraction directory was made in, for the sweep; -1
/// when there is none.
int sweep_base_fd = -1;

void keep_sweep_base(int base_fd) {
    if (sweep_base_fd >= 0) close(sweep_base_fd);
    sweep_base_fd = fcntl(base_fd, F_DUPFD_CLOEXEC, 0);
}

}  // namespace

std::size_t extraction_dirs_sweep() {
    if (sweep_base_fd < 0) return 0;
    // Our own directory is the one known: reading a base of 100,000 files
    // costs longer than a short application runs.
    std::size_t removed =
        private_dirs_none_besides(sweep_base_fd, 1)
            ? 0
            : private_dirs_remove_stale(sweep_base_fd, TEMPLATE_PREFIX, SWEEP_LIMIT);
    close(sweep_base_fd);
    sweep_base_fd = -1;
    return removed;
}

void extraction_dirs_sweep_drop() {
    if (sweep_base_fd >= 0) close(sweep_base_fd);
    sweep_base_fd = -1;
}

bool temp_dir_try(char *buffer, PRIVATE_DIR *made, DIR_REFUSAL *refusal) {
    char resolved[QNZ_PATH_MAX];
    int base_fd = trusted_dir_open(buffer, resolved, refusal);
    if (base_fd < 0) return false;
    std::size_t length = std::strlen(resolved);
    bool needs_slash = resolved[length - 1] != '/';
    bool made_here = false;
    if (length + (needs_slash ? 1 : 0) + sizeof(TEMPLATE) > QNZ_PATH_MAX) {
        std::memcpy(refusal->path, resolved, length + 1);
        refusal->reason = nullptr;
        refusal->error = ENAMETOOLONG;
    } else {
        char name[sizeof TEMPLATE];
        std::memcpy(name, TEMPLATE, sizeof TEMPLATE);
        made_here = private_dir_create(base_fd, name, made);
        if (made_here) {
            keep_sweep_base(base_fd);
            if (needs_slash) resolved[length++] = '/';
            std::memcpy(resolved + length, name, sizeof name);
            std::memcpy(buffer, resolved, std::strlen(resolved) + 1);
        } else {
            std::memcpy(refusal->path, resolved, length + 1);
            refusal->reason = nullptr;
            refusal->error = errno;
        }
    }
    close(base_fd);
    return made_here;
}

void remove_directory_tree(const char *path) { remove_tree_at(AT_FDCWD, path); }
