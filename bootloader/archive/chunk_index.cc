#include "archive/chunk_index.h"

#include "archive/format_names.h"
#include "base/big_endian.h"

namespace {

constexpr uint32_t NO_INDEX = 0xffffffffu;

}  // namespace

CHUNK chunk_at(const CHUNK_LIST *list, uint32_t number) {
    const unsigned char *record =
        list->table + static_cast<std::size_t>(number) * CHUNK_RECORD_SIZE;
    return {read_big_endian32(record), read_big_endian32(record + 4),
            read_big_endian32(record + 8)};
}

const char *chunk_index_next(const unsigned char *index, std::size_t length, std::size_t *position,
                             uint32_t previous_index, uint32_t entry_count, CHUNK_LIST *list) {
    if (*position > length || length - *position < CHUNK_LIST_HEADER_SIZE)
        return "a record is cut short";
    const unsigned char *at = index + *position;
    list->entry_index = read_big_endian32(at);
    list->count = read_big_endian32(at + 4);
    list->table = at + CHUNK_LIST_HEADER_SIZE;
    if (list->entry_index >= entry_count) return "a record names no entry of the archive";
    if (previous_index != NO_INDEX && list->entry_index <= previous_index)
        return "its records are not in the order of the entries";
    if (list->count == 0) return "a record has no chunks";
    std::size_t room = length - *position - CHUNK_LIST_HEADER_SIZE;
    if (list->count > room / CHUNK_RECORD_SIZE) return "a record is cut short";
    *position += CHUNK_LIST_HEADER_SIZE + static_cast<std::size_t>(list->count) * CHUNK_RECORD_SIZE;
    return nullptr;
}

const char *chunk_list_check(const CHUNK_LIST *list, const TOC_ENTRY *entry) {
    if (!type_is_file(entry->type_code) || entry->compression_flag != 1)
        return "it names an entry that is not a compressed file";
    if (entry->data_length < ZLIB_HEADER_SIZE + ZLIB_TRAILER_SIZE)
        return "the entry is too short to hold its chunks";
    uint64_t stream_end = entry->data_length - ZLIB_TRAILER_SIZE;
    uint64_t expected_offset = ZLIB_HEADER_SIZE;
    uint64_t total = 0;
    for (uint32_t number = 0; number < list->count; ++number) {
        CHUNK chunk = chunk_at(list, number);
        if (chunk.length == 0 || chunk.length > CHUNK_MAX_LENGTH || chunk.compressed_length == 0 ||
            chunk.compressed_length > CHUNK_MAX_COMPRESSED)
            return "a chunk is empty or larger than a chunk can be";
        if (static_cast<uint64_t>(chunk.offset) + chunk.compressed_length > stream_end)
            return "a chunk lies outside the entry's stream";
        if (chunk.offset != expected_offset) return "its chunks overlap or leave a gap";
        expected_offset += chunk.compressed_length;
        total += chunk.length;
    }
    if (expected_offset != stream_end) return "its chunks end before the entry's stream does";
    if (total != entry->uncompressed_length)
        return "its chunk lengths do not add up to the entry's length";
    return nullptr;
}
