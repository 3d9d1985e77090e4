#include "archive/reader.h"

#include <endian.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "archive/format_names.h"
#include "base/big_endian.h"
#include "base/messages.h"
#include "base/paths.h"

namespace {

constexpr std::size_t SEARCH_WINDOW = 8192;
constexpr uint64_t COOKIE_SIZE = sizeof(COOKIE);

struct FileCloser {
    void operator()(FILE *file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

uint64_t search_backwards(FILE *stream, const unsigned char *pattern, std::size_t length,
                          unsigned char *window) {
    if (length == 0 || fseeko(stream, 0, SEEK_END) != 0) return 0;
    off_t size = ftello(stream);
    if (size < 0 || static_cast<uint64_t>(size) < length) return 0;
    uint64_t end = static_cast<uint64_t>(size);
    for (;;) {
        uint64_t start = end >= SEARCH_WINDOW ? end - SEARCH_WINDOW : 0;
        std::size_t count = static_cast<std::size_t>(end - start);
        if (length > count) return 0;
        if (fseeko(stream, static_cast<off_t>(start), SEEK_SET) != 0) return 0;
        if (std::fread(window, 1, count, stream) != count) return 0;
        for (std::size_t i = count - length + 1; i-- > 0;) {
            if (std::memcmp(window + i, pattern, length) == 0) return start + i;
        }
        if (start == 0) return 0;
        // Overlap by length - 1 bytes so that an occurrence straddling the
        // window boundary is still seen whole.
        end = start + length - 1;
    }
}

// The cookie's integers are in host order here. The archive must start inside
// the file and its TOC lie between the archive's start and the cookie. The
// library name is left to its loader, which reads it bounded and names the
// fault itself.
int check_cookie(const ARCHIVE_STATUS *status, uint64_t cookie_pos) {
    const COOKIE &cookie = status->cookie;
    if (cookie.archive_length > cookie_pos + COOKIE_SIZE) {
        report_error("Malformed archive in %s: archive length exceeds the cookie's end!\n",
                     status->archive_path);
        return -1;
    }
    int64_t toc_room =
        static_cast<int64_t>(cookie.archive_length) - static_cast<int64_t>(COOKIE_SIZE);
    if (static_cast<int64_t>(cookie.toc_offset) + static_cast<int64_t>(cookie.toc_length) >
        toc_room) {
        report_error("Malformed archive in %s: TOC lies outside the archive!\n",
                     status->archive_path);
        return -1;
    }
    return 0;
}

// Checks the TOC while its integers are still big-endian, so that the walk
// that converts them, and every later walk, stays inside the buffer.
int check_entries(const ARCHIVE_STATUS *status, const unsigned char *toc, uint64_t toc_length) {
    uint64_t offset = 0;
    while (offset < toc_length) {
        uint64_t left = toc_length - offset;
        uint32_t entry_length = left >= 4 ? read_big_endian32(toc + offset) : 0;
        if (entry_length < TOC_ENTRY_MIN_LENGTH || entry_length > left) {
            report_error("Malformed archive in %s: TOC entry length out of range!\n",
                         status->archive_path);
            return -1;
        }
        const unsigned char *name = toc + offset + TOC_ENTRY_FIXED_SIZE;
        if (std::memchr(name, '\0', entry_length - TOC_ENTRY_FIXED_SIZE) == nullptr) {
            report_error("Malformed archive in %s: TOC entry name is not terminated!\n",
                         status->archive_path);
            return -1;
        }
        offset += entry_length;
    }
    return 0;
}

// A short read at the end of the file is no system error (errno would say
// "Success"): the file was cut off.
void report_read_failure(FILE *stream, const char *path, const char *what) {
    if (std::feof(stream))
        report_error("%s from %s: the file is truncated!\n", what, path);
    else
        report_system_error("fread", "%s from %s!\n", what, path);
}

void convert_entries(ARCHIVE_STATUS *status) {
    for (unsigned char *p = status->toc; p < status->toc_end;) {
        auto *entry = reinterpret_cast<TOC_ENTRY *>(p);
        entry->entry_length = be32toh(entry->entry_length);
        entry->data_offset = be32toh(entry->data_offset);
        entry->data_length = be32toh(entry->data_length);
        entry->uncompressed_length = be32toh(entry->uncompressed_length);
        p += entry->entry_length;
    }
}

int load_toc_from(ARCHIVE_STATUS *status, FILE *stream) {
    unsigned char signature[8];
    signature_make(signature, COOKIE_SIGNATURE_BYTE);
    uint64_t cookie_pos = find_last_pattern(stream, signature, sizeof signature);
    if (cookie_pos == 0) return -1;
    if (fseeko(stream, static_cast<off_t>(cookie_pos), SEEK_SET) != 0) {
        report_system_error("fseek", "Failed to seek to cookie position!\n");
        return -1;
    }
    if (std::fread(&status->cookie, 1, COOKIE_SIZE, stream) != COOKIE_SIZE) {
        report_read_failure(stream, status->archive_path, "Failed to read cookie");
        return -1;
    }
    COOKIE &cookie = status->cookie;
    cookie.archive_length = be32toh(cookie.archive_length);
    cookie.toc_offset = be32toh(cookie.toc_offset);
    cookie.toc_length = be32toh(cookie.toc_length);
    cookie.python_version = be32toh(cookie.python_version);
    status->python_loaded = false;
    if (check_cookie(status, cookie_pos) != 0) return -1;
    status->archive_start = cookie_pos + COOKIE_SIZE - cookie.archive_length;

    // A failed seek shows up as a short read below.
    fseeko(stream, static_cast<off_t>(status->archive_start + cookie.toc_offset), SEEK_SET);
    std::size_t toc_length = cookie.toc_length;
    // At least one byte, so that an empty TOC fails as unread, not as unallocated.
    status->toc = static_cast<unsigned char *>(std::malloc(toc_length > 0 ? toc_length : 1));
    if (status->toc == nullptr) {
        report_system_error("malloc", "Could not allocate buffer for TOC!\n");
        return -1;
    }
    status->toc_end = status->toc;
    if (toc_length == 0) {
        report_error("Could not read full TOC of %s: it is empty!\n", status->archive_path);
        return -1;
    }
    if (std::fread(status->toc, 1, toc_length, stream) != toc_length) {
        report_read_failure(stream, status->archive_path, "Could not read full TOC");
        return -1;
    }
    if (std::ferror(stream)) {
        report_error("Error on file.\n");
        return -1;
    }
    if (check_entries(status, status->toc, toc_length) != 0) return -1;
    status->toc_end = status->toc + toc_length;
    convert_entries(status);
    return 0;
}

// fopen "rb", except that a FIFO in the archive's place does not wait for a
// writer: it opens at once and then fails the cookie search, as it cannot seek.
FILE *open_for_reading(const char *path) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    FILE *stream = fdopen(fd, "rb");
    if (stream == nullptr) close(fd);
    return stream;
}

bool copy_path(char *destination, const char *path) {
    std::size_t length = std::strlen(path);
    if (length >= QNZ_PATH_MAX) return false;
    std::memmove(destination, path, length + 1);
    return true;
}

bool needs_extraction(const ARCHIVE_STATUS *status) {
    for (const TOC_ENTRY *e = archive_first_entry(status); archive_entry_in_toc(status, e);
         e = archive_next_entry(status, e)) {
        if (type_is_extracted(e->type_code)) return true;
    }
    return false;
}

}  // namespace

uint64_t find_last_pattern(FILE *stream, const unsigned char *pattern, std::size_t length) {
    auto *window = static_cast<unsigned char *>(std::malloc(SEARCH_WINDOW));
    if (window == nullptr) return 0;
    uint64_t found = search_backwards(stream, pattern, length, window);
    std::free(window);
    return found;
}

int archive_load_toc(ARCHIVE_STATUS *status) {
    // A TOC from an earlier attach is dropped first: until this load has
    // checked its own TOC, walks see an empty one.
    std::free(status->toc);
    status->toc = nullptr;
    status->toc_end = nullptr;
    archive_status_forget_file(status);
    File stream(open_for_reading(status->archive_path));
    if (!stream) return -1;
    if (load_toc_from(status, stream.get()) != 0) return -1;
    // Entry data is read later through the same open file.
    archive_status_keep_file(status, fileno(stream.get()));
    return 0;
}

int archive_attach(ARCHIVE_STATUS *status, const char *archive_path, const char *executable_path) {
    if (!copy_path(status->archive_path, archive_path) ||
        !copy_path(status->executable_path, executable_path))
        return -1;
    if (archive_load_toc(status) != 0) return -1;
    status->needs_extraction = needs_extraction(status);

    // The contents directory only matters when the files already lie on disk.
    const char *contents_dir = archive_option_value(status, OPTION_CONTENTS_DIRECTORY);
    char archive_dir[QNZ_PATH_MAX];
    dir_of(archive_dir, status->archive_path);
    if (contents_dir != nullptr && !status->needs_extraction) {
        if (!compose_path(status->home_dir, archive_dir, contents_dir)) return -1;
    } else {
        std::memcpy(status->home_dir, archive_dir, std::strlen(archive_dir) + 1);
    }
    archive_status_forget_extraction_dir(status);
    std::memcpy(status->runtime_dir, status->home_dir, std::strlen(status->home_dir) + 1);
    return 0;
}

const TOC_ENTRY *archive_next_entry(const ARCHIVE_STATUS *, const TOC_ENTRY *entry) {
    return reinterpret_cast<const TOC_ENTRY *>(reinterpret_cast<const unsigned char *>(entry) +
                                               entry->entry_length);
}

const TOC_ENTRY *archive_first_entry(const ARCHIVE_STATUS *status) {
    return reinterpret_cast<const TOC_ENTRY *>(status->toc);
}

bool archive_entry_in_toc(const ARCHIVE_STATUS *status, const TOC_ENTRY *entry) {
    return reinterpret_cast<const unsigned char *>(entry) < status->toc_end;
}

const char *archive_option_value(const ARCHIVE_STATUS *status, const char *key) {
    std::size_t key_length = std::strlen(key);
    for (const TOC_ENTRY *e = archive_first_entry(status); archive_entry_in_toc(status, e);
         e = archive_next_entry(status, e)) {
        if (e->type_code != TYPE_OPTION || std::strncmp(e->name, key, key_length) != 0) continue;
        // Exactly one separator character, whatever it is, comes between key
        // and value; a bare key has the empty value.
        const char *after_key = e->name + key_length;
        return *after_key == '\0' ? after_key : after_key + 1;
    }
    return nullptr;
}

const TOC_ENTRY *archive_entry_by_name(const ARCHIVE_STATUS *status, const char *name) {
    for (const TOC_ENTRY *e = archive_first_entry(status); archive_entry_in_toc(status, e);
         e = archive_next_entry(status, e)) {
        if (std::strcmp(e->name, name) == 0) return e;
    }
    return nullptr;
}
