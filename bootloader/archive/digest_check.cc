#include "archive/digest_check.h"

#include <cstdlib>
#include <cstring>

#include "archive/extraction.h"
#include "archive/format_names.h"
#include "archive/reader.h"
#include "base/debug_log.h"
#include "base/messages.h"
#include "base/sha256.h"

namespace {

// The digest entry and the number of entries before it, or null.
const TOC_ENTRY *find_digests(const ARCHIVE_STATUS *status, uint32_t *count) {
    uint32_t index = 0;
    for (const TOC_ENTRY *entry = archive_first_entry(status); archive_entry_in_toc(status, entry);
         entry = archive_next_entry(status, entry), ++index) {
        if (entry->type_code == TYPE_DIGESTS && std::strcmp(entry->name, DIGESTS_NAME) == 0) {
            *count = index;
            return entry;
        }
    }
    return nullptr;
}

bool entry_matches(const ARCHIVE_STATUS *status, const TOC_ENTRY *entry,
                   const unsigned char *expected) {
    unsigned char found[SHA256_SIZE];
    SHA256 digest;
    sha256_start(&digest);
    // An empty entry is not read, so its hash is that of no input, and a null from the reader
    // below can only mean a failure.
    if (entry->uncompressed_length > 0) {
        unsigned char *data = archive_read_entry(status, entry);
        if (data == nullptr) return false;  // the reader has said why
        sha256_add(&digest, data, entry->uncompressed_length);
        std::free(data);
    }
    sha256_finish(&digest, found);
    return std::memcmp(found, expected, SHA256_SIZE) == 0;
}

}  // namespace

int archive_verify_digests(const ARCHIVE_STATUS *status) {
    uint32_t count = 0;
    const TOC_ENTRY *digests_entry = find_digests(status, &count);
    if (digests_entry == nullptr) {
        report_step("%s records no digests: nothing to verify\n", status->archive_path);
        return 0;
    }
    if (digests_entry->uncompressed_length != static_cast<uint64_t>(count) * SHA256_SIZE) {
        report_error("Damaged archive %s: its digest entry holds %u bytes for %u entries\n",
                     status->archive_path, digests_entry->uncompressed_length, count);
        return -1;
    }
    unsigned char *digests = archive_read_entry(status, digests_entry);
    if (digests == nullptr) return -1;
    uint32_t index = 0;
    int result = 0;
    for (const TOC_ENTRY *entry = archive_first_entry(status); index < count;
         entry = archive_next_entry(status, entry), ++index) {
        if (!entry_matches(status, entry, digests + index * SHA256_SIZE)) {
            report_error(
                "Damaged archive %s: entry %s does not match the digest recorded when it "
                "was built; get a fresh copy of the executable\n",
                status->archive_path, entry->name);
            result = -1;
            break;
        }
    }
    std::free(digests);
    if (result == 0) report_step("%u entries match their digests\n", count);
    return result;
}
