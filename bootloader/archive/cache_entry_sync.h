#pragma once
// Writing an unpacked cache entry to disk before its stamp vouches for it.
// Only the entry's own files and directories are synced: a syncfs would also
// wait for whatever else is dirty on that file system, which on a shared
// machine may be far more than the entry.

#include "archive/archive_status.h"

/// Starts the write-back of every regular file status's archive unpacked
/// under directory_fd, then waits for each (fsync) and syncs every directory
/// on their way, the top one last. False when one cannot be opened or synced.
bool cache_entry_sync(const ARCHIVE_STATUS *status, int directory_fd);
