#pragma once
// What the fuzz targets share: an archive file made from the fuzzer's bytes,
// kept in memory (a memfd) and reached through a path, as the reader wants.

#include <cstddef>
#include <cstdint>
#include <string>

#include "archive/archive_status.h"

/// One memory file for the life of the process, rewritten for each input.
class MemoryFile {
   public:
    MemoryFile();
    /// Replaces the file's contents; false when that failed.
    bool write(const uint8_t *data, std::size_t size);
    const char *path() const { return path_; }

   private:
    int fd_;
    char path_[64];
};

/// The 88-byte cookie closing an archive whose TOC of toc_length bytes starts
/// at toc_offset, for a file that holds nothing before the archive.
std::string cookie_bytes(uint32_t toc_offset, uint32_t toc_length, uint32_t python_version);

/// One TOC entry, big-endian, its name padded to a multiple of 16 bytes.
std::string toc_entry_bytes(uint32_t data_offset, uint32_t data_length,
                            uint32_t uncompressed_length, bool compressed, char type_code,
                            const std::string &name);

/// A record for the archive in file, attached as if file were the executable
/// executable_path; null when the reader refused the archive.
ARCHIVE_STATUS *attach_archive(const MemoryFile &file, const char *executable_path);
