#pragma once
// The entries of one archive that its chunk index cuts into chunks, found
// once before an unpacking walks the TOC.

#include <vector>

#include "archive/archive_status.h"
#include "archive/chunk_index.h"

struct CHUNKED_ENTRY {
    const TOC_ENTRY *entry;
    CHUNK_LIST list;    // points into CHUNKED_ENTRIES::index
    const char *fault;  // why the list does not fit the entry, or null
};

struct CHUNKED_ENTRIES {
    unsigned char *index;                // the index entry's data, or null
    std::vector<CHUNKED_ENTRY> entries;  // in TOC order
};

/// Reads the archive's chunk index, if it has one; -1 after reporting when it
/// cannot be read or is damaged as a whole. A record that does not fit its
/// entry is kept with its fault, to be reported when that entry is unpacked.
int chunked_entries_load(const ARCHIVE_STATUS *status, CHUNKED_ENTRIES *found);

/// The chunks of entry, or null when it is one stream only.
const CHUNKED_ENTRY *chunked_entry_of(const CHUNKED_ENTRIES *found, const TOC_ENTRY *entry);

void chunked_entries_release(CHUNKED_ENTRIES *found);
