#include "archive/chunked_entries.h"

#include <cstdlib>
#include <cstring>

#include "archive/extraction.h"
#include "archive/format_names.h"
#include "archive/reader.h"
#include "base/messages.h"

namespace {

constexpr uint32_t NO_INDEX = 0xffffffffu;

/// The entries of the TOC in order, for looking records up by index.
bool toc_entries(const ARCHIVE_STATUS *status, std::vector<const TOC_ENTRY *> *entries) {
    try {
        for (const TOC_ENTRY *entry = archive_first_entry(status);
             archive_entry_in_toc(status, entry); entry = archive_next_entry(status, entry))
            entries->push_back(entry);
    } catch (...) {
        return false;
    }
    return true;
}

const TOC_ENTRY *index_entry(const std::vector<const TOC_ENTRY *> &entries) {
    for (const TOC_ENTRY *entry : entries)
        if (entry->type_code == TYPE_CHUNKS && std::strcmp(entry->name, CHUNKS_NAME) == 0)
            return entry;
    return nullptr;
}

int damaged(const char *reason) {
    report_error("Failed to read %s: the chunk index is damaged (%s)!\n", CHUNKS_NAME, reason);
    return -1;
}

}  // namespace

int chunked_entries_load(const ARCHIVE_STATUS *status, CHUNKED_ENTRIES *found) {
    found->index = nullptr;
    std::vector<const TOC_ENTRY *> entries;
    if (!toc_entries(status, &entries)) return damaged("out of memory");
    const TOC_ENTRY *holder = index_entry(entries);
    if (holder == nullptr) return 0;
    found->index = archive_read_entry(status, holder);
    if (found->index == nullptr) return -1;
    std::size_t position = 0;
    uint32_t previous = NO_INDEX;
    while (position < holder->uncompressed_length) {
        CHUNKED_ENTRY chunked = {nullptr, {}, nullptr};
        const char *fault =
            chunk_index_next(found->index, holder->uncompressed_length, &position, previous,
                             static_cast<uint32_t>(entries.size()), &chunked.list);
        if (fault != nullptr) return damaged(fault);
        previous = chunked.list.entry_index;
        chunked.entry = entries[chunked.list.entry_index];
        chunked.fault = chunk_list_check(&chunked.list, chunked.entry);
        try {
            found->entries.push_back(chunked);
        } catch (...) {
            return damaged("out of memory");
        }
    }
    return 0;
}

const CHUNKED_ENTRY *chunked_entry_of(const CHUNKED_ENTRIES *found, const TOC_ENTRY *entry) {
    std::size_t low = 0;
    std::size_t high = found->entries.size();
    while (low < high) {
        std::size_t middle = low + (high - low) / 2;
        const TOC_ENTRY *here = found->entries[middle].entry;
        if (here == entry) return &found->entries[middle];
        if (here < entry)
            low = middle + 1;
        else
            high = middle;
    }
    return nullptr;
}

void chunked_entries_release(CHUNKED_ENTRIES *found) {
    std::free(found->index);
    found->index = nullptr;
    found->entries.clear();
}
