#include "archive/extraction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "archive/archive_file.h"
#include "archive/entry_data.h"
#include "archive/entry_name.h"
#include "archive/format_names.h"
#include "archive/known_dirs.h"
#include "base/environment.h"
#include "base/messages.h"
#include "base/paths.h"

STRICT_UNPACK_MODE strict_unpack_mode = STRICT_UNPACK_UNREAD;

namespace {

constexpr std::size_t COPY_BUFFER_SIZE = 4096;
constexpr std::size_t COOKIE_SIZE = sizeof(COOKIE);
/// The main thread's buffers, allocated on first use and kept for every
/// entry of the process.
ENTRY_BUFFERS main_buffers = {};

struct FileCloser {
    void operator()(FILE *stream) const { std::fclose(stream); }
};
using File = std::unique_ptr<FILE, FileCloser>;

struct MemoryFreer {
    void operator()(void *memory) const { std::free(memory); }
};
using Memory = std::unique_ptr<unsigned char, MemoryFreer>;

/// zlib's largest expansion: a deflate stream never inflates to more than
/// 1032 times its own length.
constexpr uint64_t ZLIB_MAX_RATIO = 1032;

/// Whether the bytes the entry's extraction reads lie before the cookie, so
/// that a damaged TOC cannot make us read another file's or the cookie's bytes.
bool entry_data_in_archive(const ARCHIVE_STATUS *status, const TOC_ENTRY *entry) {
    uint64_t span = entry->compression_flag == 1 ? entry->data_length : entry->uncompressed_length;
    uint64_t limit = status->cookie.archive_length >= COOKIE_SIZE
                         ? status->cookie.archive_length - COOKIE_SIZE
                         : 0;
    return static_cast<uint64_t>(entry->data_offset) + span <= limit;
}

/// Checks the declared lengths before anything is allocated or written: the
/// data must lie inside the archive, and a compressed entry cannot declare
/// more than its stream can inflate to.
int check_entry_data(const ARCHIVE_STATUS *status, const TOC_ENTRY *entry, const char *name) {
    if (!entry_data_in_archive(status, entry)) {
        report_error("Failed to extract %s: entry data lies outside the archive!\n", name);
        return -1;
    }
    if (entry->compression_flag == 1 &&
        entry->uncompressed_length > ZLIB_MAX_RATIO * entry->data_length) {
        report_error(
            "Failed to extract %s: %u bytes declared, more than %u compressed bytes "
            "can hold!\n",
            name, entry->uncompressed_length, entry->data_length);
        return -1;
    }
    return 0;
}

uint64_t data_position(const ARCHIVE_STATUS *status, const TOC_ENTRY *entry) {
    return status->archive_start + entry->data_offset;
}

/// Writes data, already inflated from the entry into memory, to target.
ENTRY_DATA_RESULT write_inflated(const INFLATED_DATA *inflated, const TOC_ENTRY *entry,
                                 int target) {
    if (inflated->result.fault != ENTRY_DATA_OK) return inflated->result;
    const unsigned char *from = inflated->data;
    std::size_t left = entry->uncompressed_length;
    while (left > 0) {
        ssize_t put = write(target, from, left);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return {ENTRY_DATA_WRITE_FAILED, 0, put < 0 ? errno : EIO, 0};
        from += put;
        left -= static_cast<std::size_t>(put);
    }
    return inflated->result;
}

/// Writes the file of a 'Z', 'b' or 'x' entry (or any other non-link type),
/// from inflated or by writer when one is given.
int extract_file_entry(const ARCHIVE_STATUS *status, const TOC_ENTRY *entry, const char *name,
                       const INFLATED_DATA *inflated, const ENTRY_WRITER *writer = nullptr) {
    if (check_entry_data(status, entry, name) != 0) return -1;
    TARGET_DIR base;
    FILE *target = target_dir_open(status, &base) ? open_target_file(base, name) : nullptr;
    target_dir_close(&base);
    if (!target) {
        // A leading link is refused by make_parent_dirs; it is looked for only
        // now, so that the common case costs no extra calls.
        int saved_errno = errno;
        if (saved_errno == ELOOP && entry_links_check(status->extraction_dir, name, name) != 0)
            return -1;
        errno = saved_errno;
        report_system_error("fopen", "Failed to extract %s: failed to open target file!\n", name);
        return -1;
    }
    int result = -1;
    ARCHIVE_READER reader = {-1, false};
    if (inflated) {
        result = entry_data_report(name, entry, write_inflated(inflated, entry, fileno(target)));
        fchmod(fileno(target), entry->type_code == TYPE_BINARY ? 0700 : 0600);
    } else if (writer) {
        result =
            entry_data_report(name, entry, writer->write(writer->context, entry, fileno(target)));
        fchmod(fileno(target), entry->type_code == TYPE_BINARY ? 0700 : 0600);
    } else if (!archive_reader_open(status, &reader)) {
        report_error("Failed to extract %s: failed to open archive file!\n", name);
    } else {
        ENTRY_DATA_RESULT moved = entry_data_to_file(
            &main_buffers, reader.fd, data_position(status, entry), entry, fileno(target));
        result = entry_data_report(name, entry, moved);
        fchmod(fileno(target), entry->type_code == TYPE_BINARY ? 0700 : 0600);
    }
    archive_reader_close(&reader);
    // Whatever the file system still refuses at the end (a full disk, a
    // quota) fails the entry rather than passing unnoticed.
    if (std::fclose(target) != 0 && result == 0) {
        report_system_error("fclose", "Failed to extract %s: failed to write data chunk!\n", name);
        result = -1;
    }
    return result;
}

/// The source of a copy, opened only if it is a regular file: a FIFO or a
/// terminal would block the start for good, and a device such as /dev/zero
/// would fill the extraction directory's file system. Null otherwise.
File open_regular_file(const char *path) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info;
    FILE *stream = nullptr;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) stream = fdopen(fd, "rb");
    if (!stream) close(fd);
    return File(stream);
}

STRICT_UNPACK_MODE read_strict_unpack_mode() {
    char *value = env_copy(ENV_STRICT_UNPACK_MODE);
    if (!value) return STRICT_UNPACK_WARN;
    bool strict = std::strcmp(value, "0") != 0;
    std::free(value);
    return strict ? STRICT_UNPACK_REFUSE : STRICT_UNPACK_WARN;
}

unsigned char *read_named(const ARCHIVE_STATUS *status, const TOC_ENTRY *entry, const char *name) {
    if (check_entry_data(status, entry, name) != 0) return nullptr;
    // One byte at least, so that an empty entry still gives a buffer.
    std::size_t size = entry->uncompressed_length > 0 ? entry->uncompressed_length : 1;
    Memory data(static_cast<unsigned char *>(std::malloc(size)));
    if (!data) {
        report_system_error("malloc",
                            "Failed to extract %s: failed to allocate data buffer (%u bytes)!\n",
                            name, entry->uncompressed_length);
        return nullptr;
    }
    ARCHIVE_READER reader;
    if (!archive_reader_open(status, &reader)) {
        report_error("Failed to extract %s: failed to open archive file!\n", name);
        return nullptr;
    }
    ENTRY_DATA_RESULT moved = entry_data_to_memory(&main_buffers, reader.fd,
                                                   data_position(status, entry), entry, data.get());
    archive_reader_close(&reader);
    return entry_data_report(name, entry, moved) == 0 ? data.release() : nullptr;
}

/// Whether there is a directory to write into and name may be written there,
/// reporting why not.
bool may_extract(const ARCHIVE_STATUS *status, const char *name) {
    if (!status->extraction_dir_ready) {
        report_error(
            "qnz_arch_extract2fs was called before temporary directory was initialized!\n");
        return false;
    }
    return entry_name_check(name, name) == 0;
}

}  // namespace

unsigned char *archive_read_entry(const ARCHIVE_STATUS *status, const TOC_ENTRY *entry) {
    return read_named(status, entry, entry->name);
}

int archive_extract_entry(const ARCHIVE_STATUS *status, const TOC_ENTRY *entry) {
    return archive_extract_as(status, entry, entry->name);
}

// The name checks and every message use target_name: it is the path the
// entry is written to, which is what a reader of the message must find.
int archive_extract_as(const ARCHIVE_STATUS *status, const TOC_ENTRY *entry,
                       const char *target_name) {
    if (!may_extract(status, target_name)) return -1;
    if (entry->type_code == TYPE_SYMLINK) {
        if (entry_links_check(status->extraction_dir, target_name, target_name) != 0) return -1;
        int result = extract_symlink_entry(status, entry, target_name);
        if (result < 0) report_error("Failed to create symbolic link %s!\n", target_name);
        return result;
    }
    return extract_file_entry(status, entry, target_name, nullptr);
}

int extract_inflated_entry(const ARCHIVE_STATUS *status, const TOC_ENTRY *entry,
                           const INFLATED_DATA *inflated) {
    if (!may_extract(status, entry->name)) return -1;
    return extract_file_entry(status, entry, entry->name, inflated);
}

int extract_entry_with(const ARCHIVE_STATUS *status, const TOC_ENTRY *entry,
                       const ENTRY_WRITER *writer) {
    if (!may_extract(status, entry->name)) return -1;
    return extract_file_entry(status, entry, entry->name, nullptr, writer);
}

LINK_RESULT link_written_entry(const ARCHIVE_STATUS *status, const TOC_ENTRY *entry,
                               int written_fd) {
    bool linked = false;
    TARGET_DIR base;
    if (status->extraction_dir_ready && entry_name_is_safe(entry->name) &&
        target_dir_open(status, &base)) {
        const char *last = nullptr;
        int directory_fd = make_parent_dirs(base, entry->name, &last);
        target_dir_close(&base);
        // An unnamed file is named through its /proc link: linkat with
        // AT_EMPTY_PATH would need a capability.
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", written_fd);
        linked =
            directory_fd >= 0 && linkat(AT_FDCWD, self, directory_fd, last, AT_SYMLINK_FOLLOW) == 0;
        if (directory_fd >= 0) close(directory_fd);
    }
    if (close(written_fd) != 0 && linked) {
        report_system_error("fclose", "Failed to extract %s: failed to write data chunk!\n",
                            entry->name);
        return LINK_FAILED;
    }
    return linked ? LINK_DONE : LINK_NOT_MADE;
}

int extract_symlink_entry(const ARCHIVE_STATUS *status, const TOC_ENTRY *entry,
                          const char *target_name) {
    Memory data(read_named(status, entry, target_name));
    if (!data) return -1;
    std::size_t length = entry->uncompressed_length;
    if (!std::memchr(data.get(), '\0', length)) {
        // No terminator in the data: the whole data is the target.
        unsigned char *terminated =
            static_cast<unsigned char *>(std::realloc(data.get(), length + 1));
        if (!terminated) return -1;
        data.release();
        data.reset(terminated);
        terminated[length] = '\0';
    }
    char link_path[QNZ_PATH_MAX];
    int written = std::snprintf(link_path, sizeof(link_path), "%s%c%s", status->extraction_dir, '/',
                                target_name);
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof(link_path)) return -1;
    TARGET_DIR base;
    if (!target_dir_open(status, &base)) return -1;
    const char *last = nullptr;
    int directory_fd = make_parent_dirs(base, target_name, &last);
    target_dir_close(&base);
    if (directory_fd < 0) return -1;
    bool made = symlinkat(reinterpret_cast<const char *>(data.get()), directory_fd, last) == 0;
    close(directory_fd);
    return made ? 0 : -1;
}

bool target_dir_open(const ARCHIVE_STATUS *status, TARGET_DIR *target) {
    *target = {status->extraction_dir_fd, status->extraction_dir, false};
    if (target->fd >= 0) return true;
    target->fd = open(status->extraction_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    target->owned = target->fd >= 0;
    return target->owned;
}

bool entry_data_lies_in_archive(const ARCHIVE_STATUS *status, const TOC_ENTRY *entry) {
    return entry_data_in_archive(status, entry) &&
           !(entry->compression_flag == 1 &&
             entry->uncompressed_length > ZLIB_MAX_RATIO * entry->data_length);
}

uint64_t entry_data_position(const ARCHIVE_STATUS *status, const TOC_ENTRY *entry) {
    return data_position(status, entry);
}

void target_dir_close(TARGET_DIR *target) {
    if (target->owned) close(target->fd);
    target->owned = false;
    target->fd = -1;
}

/// Opens, under parent_fd, the directory name, whose path is path, creating
/// it (0700) unless this unpacking knows it exists; never through a link
/// (errno ELOOP). The descriptor or -1.
int open_child_dir(int parent_fd, const char *name, const char *path) {
    if (!known_dirs_has(path) && mkdirat(parent_fd, name, 0700) != 0 && errno != EEXIST) return -1;
    int child = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info;
    if (child < 0 && errno == ENOTDIR &&
        fstatat(parent_fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
        errno = ELOOP;  // O_DIRECTORY speaks first for a link
    if (child >= 0) known_dirs_add(path);
    return child;
}

int make_parent_dirs(TARGET_DIR base, const char *relative_path, const char **last_component) {
    // path: base.path and the components so far, which bounds the length and
    // names the directories for known_dirs.
    char path[QNZ_PATH_MAX];
    std::size_t total = std::strlen(base.path);
    if (total >= sizeof path || std::strlen(relative_path) >= QNZ_PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(path, base.path, total + 1);
    // The leading directories, as (start, length) within relative_path.
    const char *component = relative_path;
    std::size_t directories = 0;
    for (;;) {
        while (*component == '/') ++component;
        const char *end = component;
        while (*end != '\0' && *end != '/') ++end;
        std::size_t length = static_cast<std::size_t>(end - component);
        total += length + 1;
        if (total > QNZ_PATH_MAX - 2) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const char *next = end;
        while (*next == '/') ++next;
        if (*next == '\0') break;  // the file itself is not created here
        ++directories;
        component = next;
    }
    *last_component = component;
    std::size_t parent_length = std::strlen(base.path);
    for (const char *c = relative_path; c < component;) {
        while (*c == '/') ++c;
        const char *end = c;
        while (*end != '/') ++end;
        path[parent_length++] = '/';
        std::memcpy(path + parent_length, c, static_cast<std::size_t>(end - c));
        parent_length += static_cast<std::size_t>(end - c);
        c = end;
        while (c < component && *c == '/') ++c;
    }
    path[parent_length] = '\0';
    // The entries of one directory follow each other: its descriptor is kept.
    int fd = directories > 0 ? known_dirs_open(path) : -1;
    if (fd >= 0) return fd;

    fd = fcntl(base.fd, F_DUPFD_CLOEXEC, 0);
    char walked[QNZ_PATH_MAX];
    std::size_t walked_length = std::strlen(base.path);
    std::memcpy(walked, base.path, walked_length + 1);
    char name[QNZ_PATH_MAX];
    for (const char *c = relative_path; fd >= 0 && c < component;) {
        while (*c == '/') ++c;
        const char *end = c;
        while (*end != '/') ++end;
        std::size_t length = static_cast<std::size_t>(end - c);
        std::memcpy(name, c, length);
        name[length] = '\0';
        walked[walked_length++] = '/';
        std::memcpy(walked + walked_length, name, length + 1);
        walked_length += length;
        int child = open_child_dir(fd, name, walked);
        int saved_errno = errno;
        close(fd);
        errno = saved_errno;
        fd = child;
        c = end;
        while (c < component && *c == '/') ++c;
    }
    if (fd >= 0 && directories > 0) known_dirs_keep_open(path, fd);
    return fd;
}

FILE *open_target_file(TARGET_DIR base, const char *relative_path) {
    char path[QNZ_PATH_MAX];
    int written = std::snprintf(path, sizeof(path), "%s%c%s", base.path, '/', relative_path);
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof(path)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    // The directories first: where they are missing the target cannot exist,
    // and a link among them must be refused before anything is said about
    // what lies beyond it.
    const char *last = nullptr;
    int directory_fd = make_parent_dirs(base, relative_path, &last);
    if (directory_fd < 0) return nullptr;
    // Creating exclusively finds out in the same call whether the target
    // exists. O_NOFOLLOW: a link standing at the target is not written
    // through. Otherwise this is fopen "wb".
    constexpr int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(directory_fd, last, flags | O_EXCL, 0666);
    struct stat info;
    if (fd < 0 && errno == EEXIST) {
        if (fstatat(directory_fd, last, &info, 0) == 0) {
            if (strict_unpack_mode == STRICT_UNPACK_UNREAD)
                strict_unpack_mode = read_strict_unpack_mode();
            if (strict_unpack_mode == STRICT_UNPACK_REFUSE) {
                report_error("ERROR: file already exists but should not: %s\n", path);
                close(directory_fd);
                errno = EEXIST;
                return nullptr;
            }
            report_error("WARNING: file already exists but should not: %s\n", path);
        }
        fd = openat(directory_fd, last, flags | O_TRUNC, 0666);
    }
    int saved_errno = errno;
    close(directory_fd);
    errno = saved_errno;
    if (fd < 0) return nullptr;
    FILE *stream = fdopen(fd, "wb");
    if (!stream) close(fd);
    return stream;
}

bool copy_file_into(const char *source, TARGET_DIR base, const char *relative_path) {
    File input(open_regular_file(source));
    if (!input) return false;
    FILE *target = open_target_file(base, relative_path);
    if (!target) return false;

    bool copied = true;
    unsigned char buffer[COPY_BUFFER_SIZE];
    while (!std::feof(input.get())) {
        std::size_t count = std::fread(buffer, 1, sizeof(buffer), input.get());
        if (count == 0) {
            if (std::ferror(input.get())) {
                std::clearerr(input.get());
                copied = false;
                break;
            }
            continue;
        }
        if (std::fwrite(buffer, 1, count, target) != count || std::ferror(target)) {
            std::clearerr(target);
            copied = false;
            break;
        }
    }
    if (copied && std::fflush(target) != 0) copied = false;
    fchmod(fileno(target), 0700);
    if (std::fclose(target) != 0) copied = false;
    return copied;
}
