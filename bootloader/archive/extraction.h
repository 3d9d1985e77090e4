#pragma once
// Turning one TOC entry into bytes in memory or a file or link under
// extraction_dir.

#include <cstdio>

#include "archive/archive_status.h"

/// New heap buffer of the entry's uncompressed_length bytes (not null even for
/// 0 bytes), or null after reporting. The caller frees it.
unsigned char *archive_read_entry(const ARCHIVE_STATUS *status, const TOC_ENTRY *entry);

/// Writes the entry under status->extraction_dir. 0 or -1 after reporting.
int qnz_arch_extract2fs(const ARCHIVE_STATUS *status, const TOC_ENTRY *entry);

/// Inflates the entry's data from input (positioned at the data) into output,
/// or else into buffer (which holds uncompressed_length bytes), or drops it.
/// 0, or -1 (after reporting, except when the input cannot be read).
int inflate_entry_data(FILE *input, const TOC_ENTRY *entry, FILE *output, unsigned char *buffer);

/// Creates the symbolic link of an 'n' entry. 0 or -1.
int extract_symlink_entry(const ARCHIVE_STATUS *status, const TOC_ENTRY *entry);

/// Creates the missing leading directories of relative_path under base. 0 or -1.
int make_parent_dirs(const char *base, const char *relative_path);

/// Opens base/relative_path for writing ("wb"), applying the existing-target
/// rule; null on failure.
FILE *open_target_file(const char *base, const char *relative_path);

/// Copies the regular file source to base/relative_path with mode 0700. 0 or
/// -1; prints nothing.
int copy_file_into(const char *source, const char *base, const char *relative_path);
