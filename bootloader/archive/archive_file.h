#pragma once
// The archive's file, opened once per process: the record keeps the
// descriptor the TOC was loaded through (archive_status_keep_file), and every
// later read of entry data (pread, so that threads can share it) goes through
// that descriptor.

#include "archive/archive_status.h"

/// A descriptor to read entry data through, and whether it is this
/// reader's own (a record without a kept one, such as one filled in by hand).
struct ARCHIVE_READER {
    int fd;
    bool owned;
};

/// Opens a reader on the record's archive; false when it cannot be opened.
bool archive_reader_open(const ARCHIVE_STATUS *status, ARCHIVE_READER *reader);

void archive_reader_close(ARCHIVE_READER *reader);
