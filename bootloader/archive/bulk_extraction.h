#pragma once
// Unpacking every entry that must be on disk, including files taken from
// neighbouring packaged applications ('d' entries).

#include "archive/archive_status.h"

struct SPLASH_STATUS;

/// Walks the TOC in order, unpacking 'Z', 'b', 'n', 'x' and resolving 'd'
/// entries; sends each unpacked entry's name to the splash screen when splash
/// is not null. 0, or -1 at the first failure.
int unpack_required_entries(ARCHIVE_STATUS *status, SPLASH_STATUS *splash);

/// Splits "archive:file" into the two 4096-byte buffers. 0, or -1 when there is
/// no colon, a part is empty or the name does not fit.
int split_dependency_name(const char *entry_name, char *archive_path, char *file_name);
