#pragma once
// Inflating compressed entries ahead, on worker threads, while the main
// thread puts the files in place in TOC order. A worker inflates into memory
// and writes the data into an unnamed file (O_TMPFILE) of the extraction
// directory's file system; the main thread still makes the directories,
// names the file (a link, which is atomic), shows and reports every entry in
// order. An unnamed file that is never linked vanishes, so what is shown,
// printed and left on disk is what writing the entries one after the other
// gives, also after a failure; whatever a worker could not write the main
// thread writes from the inflated data, as it would have.

#include <cstddef>
#include <cstdint>

#include "archive/archive_status.h"
#include "archive/entry_data.h"

struct UNPACK_POOL;

/// The number of cores this process may run on (its affinity mask), at least 1.
int available_cores();

/// A pool inflating entries of the archive read through archive_fd on up to
/// workers threads (started as entries are offered), writing them into
/// unnamed files under the directory target_dir_fd (-1: inflating only). Null
/// when workers is below 1 or memory runs out: everything is then done on the
/// main thread.
UNPACK_POOL *unpack_pool_create(int archive_fd, int target_dir_fd, int workers);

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
/// gives back with unpack_pool_recycle; null on failure), its result and the
/// unnamed file holding the data with the entry's mode (*written_fd, which
/// the caller closes; -1 when none was written), and returns true; false
/// when the entry was not queued.
bool unpack_pool_take(UNPACK_POOL *pool, const TOC_ENTRY *entry, unsigned char **data,
                      std::size_t *capacity, ENTRY_DATA_RESULT *result, int *written_fd);

/// Inflates the chunks of entry (its data at position) on the workers and
/// this thread at once, each written at its offset of target_fd, and checks
/// the stream's trailer; what entry_data_chunks_serial does, with the same
/// result (the first chunk in order that fails). Workers take chunks before
/// queued entries: the main thread waits for them.
ENTRY_DATA_RESULT unpack_pool_inflate_chunks(UNPACK_POOL *pool, const TOC_ENTRY *entry,
                                             uint64_t position, const CHUNK_LIST *list,
                                             int target_fd);

/// Whether workers still write unnamed files.
bool unpack_pool_writes(const UNPACK_POOL *pool);

/// Workers only inflate from now on, and the unnamed files written ahead are
/// dropped (after the writes under way end): before the main thread writes a
/// file itself, the disk holds only what it would hold without workers.
void unpack_pool_stop_writing(UNPACK_POOL *pool);

/// Takes back a buffer handed over by unpack_pool_take, for reuse.
void unpack_pool_recycle(UNPACK_POOL *pool, unsigned char *data, std::size_t capacity);

/// Drops what is queued and ends the threads.
void unpack_pool_destroy(UNPACK_POOL *pool);
