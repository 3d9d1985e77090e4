#pragma once
// The chunk index: for each large compressed file entry, where its zlib
// stream was fully flushed, so that its parts can be inflated at once and
// each written at its own offset. The stream stays one stream (a bootloader
// that does not know the index inflates it whole); the index is a stored
// entry of its own (TYPE_CHUNKS, CHUNKS_NAME) that such bootloaders pass
// over. Everything in it is checked before a byte is read or written by it.
//
// Layout, big-endian: records back to back, in TOC order, each
//   entry index (u32, the entry's position in the TOC), chunk count (u32),
//   then per chunk: offset (u32, from the start of the entry's data),
//   compressed length (u32), inflated length (u32).
// The first chunk starts after the 2-byte zlib header, each next one where
// the one before ends, and the last ends before the 4-byte Adler-32 trailer.

#include <cstddef>
#include <cstdint>

#include "archive/archive_status.h"

struct CHUNK {
    uint32_t offset;
    uint32_t compressed_length;
    uint32_t length;
};

/// One entry's chunks, read from the index's bytes where they lie.
struct CHUNK_LIST {
    uint32_t entry_index;
    uint32_t count;
    const unsigned char *table;  // count records of CHUNK_RECORD_SIZE bytes
};

constexpr std::size_t CHUNK_RECORD_SIZE = 12;
constexpr std::size_t CHUNK_LIST_HEADER_SIZE = 8;
/// No chunk inflates to more than this, nor holds more compressed bytes than
/// CHUNK_MAX_COMPRESSED: what one thread holds at a time is bounded whatever
/// the index says.
constexpr uint32_t CHUNK_MAX_LENGTH = 4u << 20;
constexpr uint32_t CHUNK_MAX_COMPRESSED = CHUNK_MAX_LENGTH + CHUNK_MAX_LENGTH / 8 + 1024;
/// The zlib stream's header before the first chunk, its trailer after the last.
constexpr uint32_t ZLIB_HEADER_SIZE = 2;
constexpr uint32_t ZLIB_TRAILER_SIZE = 4;

/// Chunk number `number` (below list->count).
CHUNK chunk_at(const CHUNK_LIST *list, uint32_t number);

/// Reads the record at *position of the index's length bytes into list and
/// moves *position past it. Null when it is sound as a record (in bounds,
/// after the record before, whose entry index is *previous_index, 0xffffffff
/// for none; naming an entry below entry_count), else why it is not.
const char *chunk_index_next(const unsigned char *index, std::size_t length, std::size_t *position,
                             uint32_t previous_index, uint32_t entry_count, CHUNK_LIST *list);

/// Checks the chunks against the entry the record names: null when they
/// tile its stream exactly and add up to its length, else why they do not.
const char *chunk_list_check(const CHUNK_LIST *list, const TOC_ENTRY *entry);
