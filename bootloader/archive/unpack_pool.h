#pragma once
// Inflating compressed entries ahead, on worker threads, while the main
// thread writes the files in TOC order. Workers only inflate into memory;
// the main thread still opens, writes, shows and reports every entry in
// order, so what is shown, printed and left on disk is what writing the
// entries one after the other gives, also after a failure.

#include <cstddef>
#include <cstdint>

#include "archive/archive_status.h"
#include "archive/entry_data.h"

struct UNPACK_POOL;

/// The number of cores this process may run on (its affinity mask), at least 1.
int available_cores();

/// A pool inflating entries of the archive read through archive_fd on up to
/// workers threads (started as entries are offered). Null when workers is
/// below 1 or memory runs out: everything is then done on the main thread.
UNPACK_POOL *unpack_pool_create(int archive_fd, int workers);

/// Whether the pool has room for the entry now: a compressed entry small
/// enough to be inflated whole, while the inflated data held ahead stays
/// within the pool's bounds. The caller checks that its data lies inside
/// the archive.
bool unpack_pool_has_room(const UNPACK_POOL *pool, const TOC_ENTRY *entry);

/// Queues the entry, whose data lies at position, for inflation; false
/// (nothing queued) when memory runs out.
bool unpack_pool_offer(UNPACK_POOL *pool, const TOC_ENTRY *entry, uint64_t position);

/// When entry is the oldest queued one, waits for it, hands over its data
/// (uncompressed_length bytes in a buffer of capacity bytes, which the caller
/// gives back with unpack_pool_recycle; null on failure) and its result, and
/// returns true; false when the entry was not queued.
bool unpack_pool_take(UNPACK_POOL *pool, const TOC_ENTRY *entry, unsigned char **data,
                      std::size_t *capacity, ENTRY_DATA_RESULT *result);

/// Takes back a buffer handed over by unpack_pool_take, for reuse.
void unpack_pool_recycle(UNPACK_POOL *pool, unsigned char *data, std::size_t capacity);

/// Drops what is queued and ends the threads.
void unpack_pool_destroy(UNPACK_POOL *pool);
