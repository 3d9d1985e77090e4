// The archive reader on a whole archive file: the cookie search, the cookie
// and TOC checks, then every walk and look-up the bootloader makes on a TOC.

#include <cstdint>
#include <cstring>

#include "archive/format_names.h"
#include "archive/reader.h"
#include "archive_bytes.h"

namespace {

const char *const OPTION_KEYS[] = {OPTION_CONTENTS_DIRECTORY,
                                   OPTION_RUNTIME_TMPDIR,
                                   OPTION_IGNORE_SIGNALS,
                                   "qnz-",
                                   "",
                                   "hash_seed"};

void walk_and_look_up(const ARCHIVE_STATUS *status) {
    std::size_t count = 0;
    for (const TOC_ENTRY *entry = archive_first_entry(status); archive_entry_in_toc(status, entry);
         entry = archive_next_entry(status, entry)) {
        // Every name the walk yields is terminated inside the TOC.
        std::size_t room = static_cast<std::size_t>(
            status->toc_end - reinterpret_cast<const unsigned char *>(entry->name));
        if (memchr(entry->name, '\0', room) == nullptr) __builtin_trap();
        const TOC_ENTRY *found = archive_entry_by_name(status, entry->name);
        if (found == nullptr || std::strcmp(found->name, entry->name) != 0) __builtin_trap();
        ++count;
    }
    for (const char *key : OPTION_KEYS) archive_option_value(status, key);
    archive_entry_by_name(status, "");
    (void)count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    static MemoryFile file;
    if (!file.write(data, size)) return 0;
    ARCHIVE_STATUS *status = attach_archive(file, file.path());
    if (status != nullptr) {
        walk_and_look_up(status);
        archive_status_destroy(status);
    }
    return 0;
}
