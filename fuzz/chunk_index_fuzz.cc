// The chunk index on its own: the records walked as the bootloader walks
// them, each checked against a compressed entry whose lengths come from the
// input too. A record that passes must tile the entry's stream exactly: no
// chunk outside it, none overlapping, lengths adding up to the entry's.

#include <cstdint>
#include <cstring>
#include <vector>

#include "archive/chunk_index.h"
#include "base/big_endian.h"

namespace {

constexpr uint32_t ENTRY_COUNT = 4;
constexpr std::size_t HEADER = 8;  // the entry's data and uncompressed lengths

// Traps unless the list checked sound really tiles the entry.
void check_tiling(const CHUNK_LIST *list, const TOC_ENTRY *entry) {
    uint64_t expected = ZLIB_HEADER_SIZE;
    uint64_t total = 0;
    for (uint32_t number = 0; number < list->count; ++number) {
        CHUNK chunk = chunk_at(list, number);
        if (chunk.offset != expected || chunk.length == 0 || chunk.length > CHUNK_MAX_LENGTH)
            __builtin_trap();
        expected += chunk.compressed_length;
        total += chunk.length;
    }
    if (expected + ZLIB_TRAILER_SIZE != entry->data_length) __builtin_trap();
    if (total != entry->uncompressed_length) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size < HEADER) return 0;
    unsigned char entry_bytes[TOC_ENTRY_FIXED_SIZE + 1] = {};
    TOC_ENTRY *entry = reinterpret_cast<TOC_ENTRY *>(entry_bytes);
    entry->data_length = read_big_endian32(data);
    entry->uncompressed_length = read_big_endian32(data + 4);
    entry->compression_flag = 1;
    entry->type_code = 'b';
    // The index in a buffer of its own size, so that a read past it is seen.
    std::vector<unsigned char> index(data + HEADER, data + size);
    std::size_t position = 0;
    uint32_t previous = 0xffffffffu;
    while (position < index.size()) {
        CHUNK_LIST list;
        std::size_t before = position;
        if (chunk_index_next(index.data(), index.size(), &position, previous, ENTRY_COUNT, &list) !=
            nullptr)
            break;
        if (position <= before || position > index.size()) __builtin_trap();
        previous = list.entry_index;
        if (chunk_list_check(&list, entry) == nullptr) check_tiling(&list, entry);
    }
    return 0;
}
