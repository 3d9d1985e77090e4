#pragma once
// The archive's on-disk records and ARCHIVE_STATUS, the one opened archive that
// every subsystem is handed by pointer.

#include <cstdint>

#include "base/paths.h"
#include "base/private_dir.h"

/// The 88-byte trailer that ends every archive. Integers are big-endian on disk
/// and host order once archive_load_toc has converted them.
struct __attribute__((packed)) COOKIE {
    unsigned char magic[8];
    uint32_t archive_length;
    uint32_t toc_offset;
    uint32_t toc_length;
    uint32_t python_version;  // major * 100 + minor
    char python_library_name[64];
};
static_assert(sizeof(COOKIE) == 88);

/// One variable-length entry of the TOC; `name` runs up to entry_length.
struct __attribute__((packed)) TOC_ENTRY {
    uint32_t entry_length;
    uint32_t data_offset;
    uint32_t data_length;
    uint32_t uncompressed_length;
    unsigned char compression_flag;  // 1: zlib stream
    char type_code;
    char name[1];
};
constexpr std::size_t TOC_ENTRY_FIXED_SIZE = 18;
/// Smallest sound entry: the fixed fields and an empty, terminated name.
constexpr uint32_t TOC_ENTRY_MIN_LENGTH = 19;

struct ARCHIVE_STATUS {
    uint64_t archive_start;
    unsigned char *toc;
    unsigned char *toc_end;
    COOKIE cookie;
    char archive_path[QNZ_PATH_MAX];
    char executable_path[QNZ_PATH_MAX];
    char home_dir[QNZ_PATH_MAX];
    char extraction_dir[QNZ_PATH_MAX];
    char runtime_dir[QNZ_PATH_MAX];
    bool needs_extraction;      // the TOC holds entries that must be on disk
    bool extraction_dir_ready;  // extraction_dir names a directory to write into
    // The extraction directory this record made (its descriptor and the lock
    // held for the run), closed only by extraction_dir_remove; NO_PRIVATE_DIR
    // when it made none.
    PRIVATE_DIR extraction_handles;
    // A descriptor of extraction_dir that every file is written relative to:
    // the made directory's, or the main record's for a dependency archive;
    // -1 for a directory taken by name (extraction_dir_use), which is then
    // opened for each entry.
    int extraction_dir_fd;
    bool python_loaded;  // the Python library of this archive was loaded
    int archive_fd;      // archive_path kept open for reads (archive_file.h), 0 when not
};

/// Descriptors 0 to 2 are never kept as archive_fd, so that 0 can mean "none"
/// in a zero-filled record.
constexpr int ARCHIVE_FD_LOWEST = 3;

/// The signatures minus their fourth byte, which is written into a copy just
/// before a search, so that neither complete signature is in this program.
extern const unsigned char signature_template[8];
constexpr unsigned char COOKIE_SIGNATURE_BYTE = 0x0C;
constexpr unsigned char SIDE_LOAD_SIGNATURE_BYTE = 0x0D;

/// Fills destination with the template and the given fourth byte, in a way the
/// compiler cannot fold into a constant.
void signature_make(unsigned char destination[8], unsigned char fourth_byte);

/// A zero-filled record (its descriptors -1), or null after reporting the
/// failure.
ARCHIVE_STATUS *archive_status_create();

/// Keeps a duplicate of fd (numbered ARCHIVE_FD_LOWEST or above, closed on
/// exec) as the record's archive_fd, closing one kept earlier; without one,
/// reads open the file anew.
void archive_status_keep_file(ARCHIVE_STATUS *status, int fd);

/// Closes the kept descriptor, if any.
void archive_status_forget_file(ARCHIVE_STATUS *status);

/// Leaves the record without an extraction directory, as a newly attached
/// archive is (the directory itself, if one was made, stays).
void archive_status_forget_extraction_dir(ARCHIVE_STATUS *status);

/// Releases the TOC, the kept descriptor and the record; null is accepted.
void archive_status_destroy(ARCHIVE_STATUS *status);
