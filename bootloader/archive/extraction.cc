#include "archive/extraction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "archive/entry_name.h"
#include "archive/format_names.h"
#include "base/environment.h"
#include "base/files.h"
#include "base/messages.h"
#include "base/paths.h"

STRICT_UNPACK_MODE strict_unpack_mode = STRICT_UNPACK_UNREAD;

namespace {

constexpr std::size_t CHUNK_SIZE = 8192;
constexpr std::size_t COPY_BUFFER_SIZE = 4096;
constexpr std::size_t COOKIE_SIZE = sizeof(COOKIE);
/// Buffer of the archive stream while an entry is written to disk: the
/// 8192-byte chunks are then read from the kernel in a few large calls. One
/// entry is extracted at a time, on the main thread, so one buffer serves all.
constexpr std::size_t ARCHIVE_STREAM_BUFFER_SIZE = 256 * 1024;
unsigned char archive_stream_buffer[ARCHIVE_STREAM_BUFFER_SIZE];
/// Buffer of the target stream: the 8192-byte chunks reach the kernel in a
/// few large writes, which matters most for the interpreter library itself.
unsigned char target_stream_buffer[ARCHIVE_STREAM_BUFFER_SIZE];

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
        report_error("Failed to extract %s: %u bytes declared, more than %u compressed bytes "
                     "can hold!\n", name, entry->uncompressed_length, entry->data_length);
        return -1;
    }
    return 0;
}

int seek_to_data(FILE *archive, const ARCHIVE_STATUS *status, const TOC_ENTRY *entry, const char *name) {
    off_t position = static_cast<off_t>(status->archive_start + entry->data_offset);
    if (position >= 0 && fseeko(archive, position, SEEK_SET) == 0) return 0;
    report_system_error("fseek", "Failed to extract %s: failed to seek to the entry's data!\n",
                        name);
    return -1;
}

int report_decompression(const char *name, int code) {
    report_error("Failed to extract %s: decompression resulted in return code %d!\n", name,
                 code);
    return -1;
}

/// The streaming loop of inflate_entry_data; room is what is left of the
/// entry's declared uncompressed length.
int inflate_chunks(z_stream *stream, FILE *input, const TOC_ENTRY *entry, const char *name,
                   FILE *output,
                   unsigned char *buffer, unsigned char *in, unsigned char *out) {
    uint32_t remaining = entry->data_length;
    std::size_t room = entry->uncompressed_length;
    int code = Z_OK;
    for (;;) {
        std::size_t chunk = remaining < CHUNK_SIZE ? remaining : CHUNK_SIZE;
        if (std::fread(in, 1, chunk, input) != chunk || std::ferror(input)) {
            if (std::feof(input))
                report_error("Failed to extract %s: the archive is truncated!\n", name);
            else
                report_system_error("fread", "Failed to extract %s: failed to read data chunk!\n",
                                    name);
            return -1;
        }
        stream->next_in = in;
        stream->avail_in = static_cast<uInt>(chunk);
        do {
            stream->next_out = out;
            stream->avail_out = CHUNK_SIZE;
            code = inflate(stream, Z_NO_FLUSH);
            if (code == Z_NEED_DICT) code = Z_DATA_ERROR;
            if (code == Z_STREAM_ERROR || code == Z_DATA_ERROR || code == Z_MEM_ERROR)
                return report_decompression(name, code);
            std::size_t have = CHUNK_SIZE - stream->avail_out;
            // More than the entry declares is refused on disk as well as in
            // memory: a damaged or hostile stream must not fill the disk.
            if (have > room) {
                report_error("Failed to extract %s: data inflates to more than %u bytes!\n",
                             name, entry->uncompressed_length);
                return -1;
            }
            room -= have;
            if (output) {
                if (std::fwrite(out, 1, have, output) != have || std::ferror(output))
                    return report_decompression(name, -1);
            } else if (buffer) {
                std::memcpy(buffer, out, have);
                buffer += have;
            }
        } while (stream->avail_out == 0);
        if (code == Z_STREAM_END) {
            // Whoever reads the result trusts the declared length.
            if (room == 0) return 0;
            report_error("Failed to extract %s: data inflates to %u bytes, %u declared!\n", name,
                         entry->uncompressed_length - static_cast<uint32_t>(room),
                         entry->uncompressed_length);
            return -1;
        }
        remaining -= static_cast<uint32_t>(chunk);
        if (remaining == 0) return report_decompression(name, code);
    }
}

int read_stored(FILE *archive, const TOC_ENTRY *entry, const char *name, unsigned char *buffer) {
    uint32_t remaining = entry->uncompressed_length;
    while (remaining > 0) {
        std::size_t chunk = remaining < CHUNK_SIZE ? remaining : CHUNK_SIZE;
        if (std::fread(buffer, chunk, 1, archive) != 1) {
            report_system_error("fread", "Failed to extract %s: failed to read data chunk!\n",
                                name);
            return -1;
        }
        buffer += chunk;
        remaining -= static_cast<uint32_t>(chunk);
    }
    return 0;
}

int copy_stored(FILE *archive, const TOC_ENTRY *entry, const char *name, FILE *target) {
    Memory buffer(static_cast<unsigned char *>(std::malloc(CHUNK_SIZE)));
    if (!buffer) {
        report_system_error("malloc", "Failed to extract %s: failed to allocate temporary buffer!\n",
                            name);
        return -1;
    }
    uint32_t remaining = entry->uncompressed_length;
    while (remaining > 0) {
        std::size_t chunk = remaining < CHUNK_SIZE ? remaining : CHUNK_SIZE;
        if (std::fread(buffer.get(), chunk, 1, archive) != 1) {
            report_system_error("fread", "Failed to extract %s: failed to read data chunk!\n",
                                name);
            return -1;
        }
        if (std::fwrite(buffer.get(), chunk, 1, target) != 1) {
            report_system_error("fwrite", "Failed to extract %s: failed to write data chunk!\n",
                                name);
            return -1;
        }
        remaining -= static_cast<uint32_t>(chunk);
    }
    return 0;
}

int inflate_named(FILE *input, const TOC_ENTRY *entry, const char *name, FILE *output,
                  unsigned char *buffer) {
    z_stream stream;
    std::memset(&stream, 0, sizeof(stream));
    int rc = inflateInit_(&stream, "1.3.1", static_cast<int>(sizeof(z_stream)));
    if (rc != Z_OK) {
        report_error("Failed to extract %s: inflateInit() failed with return code %d!\n",
                     name, rc);
        return -1;
    }
    int result = -1;
    Memory in(static_cast<unsigned char *>(std::malloc(CHUNK_SIZE)));
    Memory out(in ? static_cast<unsigned char *>(std::malloc(CHUNK_SIZE)) : nullptr);
    if (!in) {
        report_system_error("malloc",
                            "Failed to extract %s: failed to allocate temporary input buffer!\n",
                            name);
    } else if (!out) {
        report_system_error("malloc",
                            "Failed to extract %s: failed to allocate temporary output buffer!\n",
                            name);
    } else {
        result = inflate_chunks(&stream, input, entry, name, output, buffer, in.get(), out.get());
    }
    inflateEnd(&stream);
    return result;
}

/// Writes the file of a 'Z', 'b' or 'x' entry (or any other non-link type).
int extract_file_entry(const ARCHIVE_STATUS *status, const TOC_ENTRY *entry, const char *name) {
    if (check_entry_data(status, entry, name) != 0) return -1;
    FILE *target = open_target_file(status->extraction_dir, name);
    if (!target) {
        // A leading link is refused by make_parent_dirs; it is looked for only
        // now, so that the common case costs no extra calls.
        int saved_errno = errno;
        if (saved_errno == ELOOP &&
            entry_links_check(status->extraction_dir, name, name) != 0)
            return -1;
        errno = saved_errno;
        report_system_error("fopen", "Failed to extract %s: failed to open target file!\n",
                            name);
        return -1;
    }
    setvbuf(target, reinterpret_cast<char *>(target_stream_buffer), _IOFBF,
            sizeof target_stream_buffer);
    int result = -1;
    File archive(std::fopen(status->archive_path, "rb"));
    if (archive) {
        // No larger than the data, so that a small entry does not read its
        // neighbours' data as well.
        std::size_t size = entry->data_length < ARCHIVE_STREAM_BUFFER_SIZE ? entry->data_length
                                                                           : ARCHIVE_STREAM_BUFFER_SIZE;
        setvbuf(archive.get(), reinterpret_cast<char *>(archive_stream_buffer), _IOFBF,
                size > CHUNK_SIZE ? size : CHUNK_SIZE);
    }
    if (!archive) {
        report_error("Failed to extract %s: failed to open archive file!\n", name);
    } else if (seek_to_data(archive.get(), status, entry, name) == 0) {
        if (entry->compression_flag == 1)
            result = inflate_named(archive.get(), entry, name, target, nullptr);
        else
            result = copy_stored(archive.get(), entry, name, target);
        fchmod(fileno(target), entry->type_code == TYPE_BINARY ? 0700 : 0600);
    }
    // Whatever the file system still refuses at the end (a full disk, a
    // quota) fails the entry rather than passing unnoticed.
    if (std::fclose(target) != 0 && result == 0) {
        report_system_error("fclose", "Failed to extract %s: failed to write data chunk!\n",
                            name);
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
    File archive(std::fopen(status->archive_path, "rb"));
    if (!archive) {
        report_error("Failed to extract %s: failed to open archive file!\n", name);
        return nullptr;
    }
    if (seek_to_data(archive.get(), status, entry, name) != 0) return nullptr;
    // One byte at least, so that an empty entry still gives a buffer.
    std::size_t size = entry->uncompressed_length > 0 ? entry->uncompressed_length : 1;
    Memory data(static_cast<unsigned char *>(std::malloc(size)));
    if (!data) {
        report_system_error("malloc", "Failed to extract %s: failed to allocate data buffer (%u bytes)!\n",
                            name, entry->uncompressed_length);
        return nullptr;
    }
    int result = entry->compression_flag == 1
                     ? inflate_named(archive.get(), entry, name, nullptr, data.get())
                     : read_stored(archive.get(), entry, name, data.get());
    return result == 0 ? data.release() : nullptr;
}

}  // namespace

int inflate_entry_data(FILE *input, const TOC_ENTRY *entry, FILE *output, unsigned char *buffer) {
    return inflate_named(input, entry, entry->name, output, buffer);
}

unsigned char *archive_read_entry(const ARCHIVE_STATUS *status, const TOC_ENTRY *entry) {
    return read_named(status, entry, entry->name);
}

int qnz_arch_extract2fs(const ARCHIVE_STATUS *status, const TOC_ENTRY *entry) {
    return archive_extract_as(status, entry, entry->name);
}

// The name checks and every message use target_name: it is the path the
// entry is written to, which is what a reader of the message must find.
int archive_extract_as(const ARCHIVE_STATUS *status, const TOC_ENTRY *entry,
                       const char *target_name) {
    if (!status->extraction_dir_ready) {
        report_error("qnz_arch_extract2fs was called before temporary directory was initialized!\n");
        return -1;
    }
    if (entry_name_check(target_name, target_name) != 0) return -1;
    if (entry->type_code == TYPE_SYMLINK) {
        if (entry_links_check(status->extraction_dir, target_name, target_name) != 0) return -1;
        int result = extract_symlink_entry(status, entry, target_name);
        if (result < 0) report_error("Failed to create symbolic link %s!\n", target_name);
        return result;
    }
    return extract_file_entry(status, entry, target_name);
}

int extract_symlink_entry(const ARCHIVE_STATUS *status, const TOC_ENTRY *entry,
                          const char *target_name) {
    Memory data(read_named(status, entry, target_name));
    if (!data) return -1;
    std::size_t length = entry->uncompressed_length;
    if (!std::memchr(data.get(), '\0', length)) {
        // No terminator in the data: the whole data is the target.
        unsigned char *terminated = static_cast<unsigned char *>(std::realloc(data.get(), length + 1));
        if (!terminated) return -1;
        data.release();
        data.reset(terminated);
        terminated[length] = '\0';
    }
    if (!make_parent_dirs(status->extraction_dir, target_name)) return -1;
    char link_path[QNZ_PATH_MAX];
    int written = std::snprintf(link_path, sizeof(link_path), "%s%c%s", status->extraction_dir, '/',
                                target_name);
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof(link_path)) return -1;
    return make_symlink(reinterpret_cast<const char *>(data.get()), link_path) ? 0 : -1;
}

bool make_parent_dirs(const char *base, const char *relative_path) {
    char path[QNZ_PATH_MAX];
    std::size_t total = std::strlen(base);
    if (total >= sizeof(path) || std::strlen(relative_path) >= QNZ_PATH_MAX) return false;
    std::memcpy(path, base, total + 1);

    const char *component = relative_path;
    for (;;) {
        while (*component == '/') ++component;
        if (*component == '\0') return true;
        const char *end = component;
        while (*end != '\0' && *end != '/') ++end;
        std::size_t length = static_cast<std::size_t>(end - component);
        total += length + 1;
        if (total > QNZ_PATH_MAX - 2) return false;
        std::strcat(path, "/");
        std::strncat(path, component, length);
        const char *next = end;
        while (*next == '/') ++next;
        if (*next == '\0') return true;  // the file itself is not created here
        struct stat info;
        if (lstat(path, &info) == 0) {
            // An existing link would carry the directories created below it,
            // and later the file, to wherever it points.
            if (S_ISLNK(info.st_mode)) {
                errno = ELOOP;
                return false;
            }
        } else if (!make_private_dir(path)) {
            return false;
        }
        component = next;
    }
}

FILE *open_target_file(const char *base, const char *relative_path) {
    char path[QNZ_PATH_MAX];
    int written = std::snprintf(path, sizeof(path), "%s%c%s", base, '/', relative_path);
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof(path)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    // The directories first: where they are missing the target cannot exist,
    // and a link among them must be refused before anything is said about
    // what lies beyond it.
    if (!make_parent_dirs(base, relative_path)) return nullptr;
    // Creating exclusively finds out in the same call whether the target
    // exists. O_NOFOLLOW: a link standing at the target is not written
    // through. Otherwise this is fopen "wb".
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (fd < 0 && errno == EEXIST) {
        if (file_exists(path)) {
            if (strict_unpack_mode == STRICT_UNPACK_UNREAD)
                strict_unpack_mode = read_strict_unpack_mode();
            if (strict_unpack_mode == STRICT_UNPACK_REFUSE) {
                report_error("ERROR: file already exists but should not: %s\n", path);
                errno = EEXIST;
                return nullptr;
            }
            report_error("WARNING: file already exists but should not: %s\n", path);
        }
        fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
    }
    if (fd < 0) return nullptr;
    FILE *stream = fdopen(fd, "wb");
    if (!stream) close(fd);
    return stream;
}

bool copy_file_into(const char *source, const char *base, const char *relative_path) {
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
