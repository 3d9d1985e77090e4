#pragma once
// Unpacking every entry that must be on disk, including files taken from
// neighbouring packaged applications ('d' entries).

#include "archive/archive_status.h"
#include "base/status_sink.h"

/// Walks the TOC in order, unpacking 'Z', 'b', 'n', 'x' and resolving 'd'
/// entries, and stops at the first failure. Each unpacked entry's name goes to
/// progress (which may be null) before the entry is written.
/// Files are written by as many threads as the process has cores (see
/// unpack_pool.h); what is shown and reported still comes in TOC order.
int unpack_required_entries(ARCHIVE_STATUS *status, const STATUS_SINK *progress);

/// The same with the given number of worker threads (0: all on this thread).
int unpack_required_entries_on(ARCHIVE_STATUS *status, const STATUS_SINK *progress, int workers);

/// Splits "archive:file" at its first colon into the two 4096-byte buffers;
/// false when there is no colon, a part is empty or the name does not fit.
bool split_dependency_name(const char *entry_name, char *archive_path, char *file_name);
