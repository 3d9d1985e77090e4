/*
 * Builds archive files in memory for the fuzz targets and opens them through the archive reader.
 * Callers join the byte strings made here in file order, with the cookie last, and write the
 * result to a MemoryFile. Its path is then what attach_archive gives the reader.
 */
#include "archive_bytes.h"

#include <endian.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/reader.h"

namespace {

void append_be32(std::string &out, uint32_t value) {
    uint32_t big = htobe32(value);
    out.append(reinterpret_cast<const char *>(&big), sizeof big);
}

}  // namespace

MemoryFile::MemoryFile() {
    fd_ = memfd_create("quenza-fuzz-archive", MFD_CLOEXEC);
    if (fd_ < 0) {
        std::perror("memfd_create");
        std::abort();
    }
    // The path names a descriptor of this process, so it works only while fd_ stays open.
    std::snprintf(path_, sizeof path_, "/proc/self/fd/%d", fd_);
}

bool MemoryFile::write(const uint8_t *data, std::size_t size) {
    // Drops the previous input: 10 bytes written over 100 would otherwise leave 90 stale ones
    // behind.
    if (ftruncate(fd_, 0) != 0) return false;
    std::size_t done = 0;
    while (done < size) {
        // A write may be partial, so the loop resumes at done; a result of 0 counts as failure,
        // which avoids looping forever.
        ssize_t written = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
        if (written <= 0) return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

std::string cookie_bytes(uint32_t toc_offset, uint32_t toc_length, uint32_t python_version) {
    unsigned char magic[8];
    signature_make(magic, COOKIE_SIGNATURE_BYTE);
    std::string out(reinterpret_cast<const char *>(magic), sizeof magic);
    // The length of the whole archive: a 32-byte TOC at offset 100 gives 100 + 32 + 88 = 220.
    append_be32(out, toc_offset + toc_length + static_cast<uint32_t>(sizeof(COOKIE)));
    append_be32(out, toc_offset);
    append_be32(out, toc_length);
    append_be32(out, python_version);
    std::string library = "libpython3.11.so.1.0";
    library.resize(64, '\0');
    return out + library;
}

std::string toc_entry_bytes(uint32_t data_offset, uint32_t data_length,
                            uint32_t uncompressed_length, bool compressed, char type_code,
                            const std::string &name) {
    std::size_t length = TOC_ENTRY_FIXED_SIZE + name.size() + 1;
    // Rounds up to 16: "splash" needs 18 + 6 + 1 = 25 bytes and gets 32. The outer remainder
    // leaves an exact multiple unchanged.
    length += (16 - length % 16) % 16;
    std::string out;
    append_be32(out, static_cast<uint32_t>(length));
    append_be32(out, data_offset);
    append_be32(out, data_length);
    append_be32(out, uncompressed_length);
    out.push_back(compressed ? 1 : 0);
    out.push_back(type_code);
    out += name;
    out.resize(length, '\0');
    return out;
}

ARCHIVE_STATUS *attach_archive(const MemoryFile &file, const char *executable_path) {
    ARCHIVE_STATUS *status = archive_status_create();
    if (status == nullptr) return nullptr;
    // A refused record is destroyed here; an attached one is the caller's to destroy.
    if (archive_attach(status, file.path(), executable_path) != 0) {
        archive_status_destroy(status);
        return nullptr;
    }
    return status;
}
