#pragma once
// The check a warm start of the extraction cache makes before it runs from an
// entry: that every file the archive unpacks is still there as unpacking left
// it. Only what one fstatat tells is compared (type and size), so the check
// costs a few microseconds per file and never reads a file's contents: a
// truncated library (which would end every later start by SIGBUS) or a
// removed directory is caught, an edit of the same size is not.

#include <cstdint>

#include "archive/archive_status.h"

/// What the check found wrong with the first damaged file.
enum ENTRY_DAMAGE_KIND {
    ENTRY_WHOLE,       // nothing: every file is as unpacked
    ENTRY_MISSING,     // the file (or a directory on its way) is not there
    ENTRY_WRONG_TYPE,  // something other than the regular file or link unpacked
    ENTRY_WRONG_SIZE,  // a regular file of another size than the archive records
};

struct ENTRY_DAMAGE {
    ENTRY_DAMAGE_KIND kind;
    const char *name;     // the file's name in the TOC (points into it); null when whole
    uint64_t found_size;  // for ENTRY_WRONG_SIZE: the size on disk
    uint64_t size;        // for ENTRY_WRONG_SIZE: the size the archive records
};

/// Whether every file status's archive unpacks ('Z', 'b', 'x': a regular file
/// of the recorded size; 'n': a symbolic link; 'd': a regular file) stands
/// under the directory open at directory_fd; otherwise false, with the first
/// damaged file described in damage. A name that unpacking would refuse
/// counts as missing.
bool cache_entry_is_whole(const ARCHIVE_STATUS *status, int directory_fd, ENTRY_DAMAGE *damage);

/// A one-line description of damage ("lib/x.so: 10 bytes instead of 20")
/// into buffer; truncated to size.
void cache_entry_describe(const ENTRY_DAMAGE *damage, char *buffer, std::size_t size);
