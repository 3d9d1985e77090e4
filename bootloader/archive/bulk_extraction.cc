#include "archive/bulk_extraction.h"

#include <sys/stat.h>

#include <cstring>

#include "archive/archive_file.h"
#include "archive/chunked_entries.h"
#include "archive/entry_name.h"
#include "archive/extraction.h"
#include "archive/extraction_dir.h"
#include "archive/format_names.h"
#include "archive/known_dirs.h"
#include "archive/reader.h"
#include "archive/unpack_pool.h"
#include "base/debug_log.h"
#include "base/messages.h"
#include "base/paths.h"

namespace {

constexpr int DEPENDENCY_SLOTS = 19;

/// The dependency archives opened during one unpacking; each is opened once
/// however many entries refer to it.
struct dependency_cache {
    ARCHIVE_STATUS *main_status;
    ARCHIVE_STATUS *slots[DEPENDENCY_SLOTS];
};

bool copy_path(char *destination, const char *source) {
    std::size_t length = std::strlen(source);
    if (length >= QNZ_PATH_MAX) return false;
    std::memcpy(destination, source, length + 1);
    return true;
}

/// Whether path names a regular file. The reader would open anything else
/// too, and opening a FIFO blocks the start for good.
bool is_regular_file(const char *path) {
    struct stat info;
    return stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

/// A new record for the archive at path, sharing the main record's
/// directories so that its entries land in the same extraction_dir (which is
/// ready by then); null after reporting.
ARCHIVE_STATUS *open_dependency_archive(const ARCHIVE_STATUS *main_status, const char *path,
                                        const char *shown_path) {
    ARCHIVE_STATUS *status = archive_status_create();
    if (!status) return nullptr;
    if (!copy_path(status->archive_path, path) ||
        !copy_path(status->home_dir, main_status->home_dir) ||
        !extraction_dir_share(status, main_status)) {
        report_error("Archive path exceeds PATH_MAX\n");
        archive_status_destroy(status);
        return nullptr;
    }
    if (!is_regular_file(status->archive_path) || archive_load_toc(status) != 0) {
        report_error("Failed to open archive %s!\n", shown_path);
        archive_status_destroy(status);
        return nullptr;
    }
    return status;
}

/// The cached record of the archive at path, opening it into the first free
/// slot when it is not cached yet; null after reporting.
ARCHIVE_STATUS *dependency_archive(dependency_cache *cache, const char *path,
                                   const char *shown_path) {
    int slot = 0;
    for (; slot < DEPENDENCY_SLOTS && cache->slots[slot]; ++slot) {
        if (std::strcmp(cache->slots[slot]->archive_path, path) == 0) return cache->slots[slot];
    }
    ARCHIVE_STATUS *status = nullptr;
    if (slot == DEPENDENCY_SLOTS)
        report_error("Too many referenced dependency archives (at most %d)!\n", DEPENDENCY_SLOTS);
    else
        status = open_dependency_archive(cache->main_status, path, shown_path);
    if (!status) {
        report_error("Failed to open referenced dependency archive %s.\n", shown_path);
        return nullptr;
    }
    cache->slots[slot] = status;
    return status;
}

/// The first of archive_path + ".pkg", + ".exe" and bare that exists, into
/// located; false when none does.
bool locate_dependency_archive(char *located, const char *exe_dir, const char *archive_path) {
    return format_path_exists(located, "%s%c%s.pkg", exe_dir, '/', archive_path) ||
           format_path_exists(located, "%s%c%s.exe", exe_dir, '/', archive_path) ||
           format_path_exists(located, "%s%c%s", exe_dir, '/', archive_path);
}

int extract_from_dependency_archive(dependency_cache *cache, const char *located,
                                    const char *archive_path, const char *file_name) {
    ARCHIVE_STATUS *dependency = dependency_archive(cache, located, archive_path);
    if (!dependency) return -1;
    const TOC_ENTRY *entry = archive_entry_by_name(dependency, file_name);
    if (entry && archive_extract_entry(dependency, entry) == 0) {
        report_step("unpacked %s (%u bytes) from %s\n", file_name, entry->uncompressed_length,
                    located);
        return 0;
    }
    report_error("Failed to extract %s from referenced dependency archive %s.\n", file_name,
                 archive_path);
    return -1;
}

int extract_dependency(dependency_cache *cache, const char *entry_name) {
    char archive_path[QNZ_PATH_MAX];
    char file_name[QNZ_PATH_MAX];
    if (!split_dependency_name(entry_name, archive_path, file_name)) return -1;
    const ARCHIVE_STATUS *main_status = cache->main_status;
    // The copy below does not pass through archive_extract_entry, which would
    // refuse to write before there is a directory to write into.
    if (!main_status->extraction_dir_ready) {
        report_error(
            "qnz_arch_extract2fs was called before temporary directory was initialized!\n");
        return -1;
    }
    if (entry_target_check(main_status->extraction_dir, file_name, file_name) != 0) return -1;

    char exe_dir[QNZ_PATH_MAX];
    char dep_dir[QNZ_PATH_MAX];
    if (!dir_of(exe_dir, main_status->executable_path) || !dir_of(dep_dir, archive_path)) return -1;

    char candidate[QNZ_PATH_MAX];
    const char *contents = archive_option_value(main_status, OPTION_CONTENTS_DIRECTORY);
    bool found = contents ? format_path_exists(candidate, "%s%c%s%c%s%c%s", exe_dir, '/', dep_dir,
                                               '/', contents, '/', file_name)
                          : format_path_exists(candidate, "%s%c%s%c%s", exe_dir, '/', dep_dir, '/',
                                               file_name);
    if (found) {
        TARGET_DIR target;
        bool copied =
            target_dir_open(main_status, &target) && copy_file_into(candidate, target, file_name);
        target_dir_close(&target);
        if (copied) {
            report_step("copied %s from %s\n", file_name, candidate);
            return 0;
        }
        report_error("Failed to copy file %s from %s!\n", file_name, candidate);
        return -1;
    }

    char located[QNZ_PATH_MAX];
    if (!locate_dependency_archive(located, exe_dir, archive_path)) {
        report_error("Referenced dependency archive %s not found.\n", archive_path);
        // located holds the last place tried, the bare name.
        report_error(
            "The application was built to share files with %s (quenza build --share): "
            "looked for the file %s and for the archive %s.pkg, %s.exe or %s; keep the "
            "applications in the places they were built in, relative to each other.\n",
            archive_path, candidate, located, located, located);
        return -1;
    }
    return extract_from_dependency_archive(cache, located, archive_path, file_name);
}

/// Offers the pool the entries from ahead on that it has room for; the
/// entry to offer next.
const TOC_ENTRY *offer_ahead(UNPACK_POOL *pool, const ARCHIVE_STATUS *status,
                             const CHUNKED_ENTRIES *chunked, const TOC_ENTRY *ahead) {
    for (; archive_entry_in_toc(status, ahead); ahead = archive_next_entry(status, ahead)) {
        // The pool writes compressed files only.
        if (!type_is_file(ahead->type_code) || ahead->compression_flag != 1) continue;
        // Its chunks are inflated at once when the main thread comes to it.
        if (chunked_entry_of(chunked, ahead)) continue;
        // Data outside the archive is left to the main thread, which reports it.
        if (!entry_data_lies_in_archive(status, ahead)) continue;
        if (!unpack_pool_has_room(pool, ahead)) {
            if (entry_data_fits_whole(ahead)) break;  // later, when there is room
            continue;                                 // streamed by the main thread
        }
        if (!unpack_pool_offer(pool, ahead, entry_data_position(status, ahead))) break;
    }
    return ahead;
}

/// What writes a chunked entry: the pool's threads at once, or this one.
struct CHUNK_WRITER {
    UNPACK_POOL *pool;
    ENTRY_BUFFERS *buffers;
    int archive_fd;
    uint64_t position;
    const CHUNK_LIST *list;
};

ENTRY_DATA_RESULT write_chunks(void *context, const TOC_ENTRY *entry, int target_fd) {
    const CHUNK_WRITER *writer = static_cast<const CHUNK_WRITER *>(context);
    if (writer->pool)
        return unpack_pool_inflate_chunks(writer->pool, entry, writer->position, writer->list,
                                          target_fd);
    return entry_data_chunks_serial(writer->buffers, writer->archive_fd, writer->position, entry,
                                    writer->list, target_fd);
}

/// Unpacks an entry that the chunk index cuts into chunks, straight into its
/// file; a record that does not fit the entry makes the entry damaged.
int unpack_chunked_entry(const ARCHIVE_STATUS *status, const CHUNKED_ENTRY *chunked,
                         CHUNK_WRITER writer, const STATUS_SINK *progress) {
    const TOC_ENTRY *entry = chunked->entry;
    status_sink_send(progress, entry->name);
    if (chunked->fault) {
        report_error("Failed to extract %s: its chunk index is damaged (%s)!\n", entry->name,
                     chunked->fault);
        return -1;
    }
    writer.position = entry_data_position(status, entry);
    writer.list = &chunked->list;
    ENTRY_WRITER how = {write_chunks, &writer};
    if (extract_entry_with(status, entry, &how) != 0) return -1;
    report_step("unpacked %s (%u bytes in %u chunks)\n", entry->name, entry->uncompressed_length,
                chunked->list.count);
    return 0;
}

int unpack_entry(dependency_cache *cache, const TOC_ENTRY *entry, const STATUS_SINK *progress) {
    switch (entry->type_code) {
        case TYPE_ZIPFILE:
        case TYPE_BINARY:
        case TYPE_SYMLINK:
        case TYPE_DATA:
            status_sink_send(progress, entry->name);
            if (archive_extract_entry(cache->main_status, entry) != 0) return -1;
            report_step("unpacked %s (%u bytes)\n", entry->name, entry->uncompressed_length);
            return 0;
        case TYPE_DEPENDENCY:
            return extract_dependency(cache, entry->name);
        default:
            return 0;
    }
}

}  // namespace

bool split_dependency_name(const char *entry_name, char *archive_path, char *file_name) {
    if (!copy_path(archive_path, entry_name)) return false;
    char *colon = std::strchr(archive_path, ':');
    if (!colon) return false;
    *colon = '\0';
    std::strcpy(file_name, colon + 1);
    return archive_path[0] != '\0' && file_name[0] != '\0';
}

int unpack_required_entries(ARCHIVE_STATUS *status, const STATUS_SINK *progress) {
    int cores = available_cores();
    return unpack_required_entries_on(status, progress, cores > 1 ? cores : 0);
}

int unpack_required_entries_on(ARCHIVE_STATUS *status, const STATUS_SINK *progress, int workers) {
    dependency_cache cache = {};
    cache.main_status = status;
    known_dirs_begin();
    ARCHIVE_READER reader = {-1, false};
    UNPACK_POOL *pool = nullptr;
    // Workers write into unnamed files of the extraction directory, which
    // stays open while they run.
    TARGET_DIR target = {-1, nullptr, false};
    if (workers > 0 && status->extraction_dir_ready) target_dir_open(status, &target);
    bool readable = archive_reader_open(status, &reader);
    if (readable) pool = unpack_pool_create(reader.fd, target.fd, workers);
    CHUNKED_ENTRIES chunked;
    int result = chunked_entries_load(status, &chunked);
    ENTRY_BUFFERS chunk_buffers = {};
    const TOC_ENTRY *ahead = archive_first_entry(status);
    for (const TOC_ENTRY *entry = archive_first_entry(status);
         result == 0 && archive_entry_in_toc(status, entry);
         entry = archive_next_entry(status, entry)) {
        if (ahead < entry) ahead = entry;  // an offer failed: never look back
        if (pool) ahead = offer_ahead(pool, status, &chunked, ahead);
        const CHUNKED_ENTRY *in_chunks = readable ? chunked_entry_of(&chunked, entry) : nullptr;
        if (in_chunks) {
            result = unpack_chunked_entry(status, in_chunks,
                                          {pool, &chunk_buffers, reader.fd, 0, nullptr}, progress);
            continue;
        }
        unsigned char *data = nullptr;
        std::size_t capacity = 0;
        INFLATED_DATA inflated = {nullptr, {ENTRY_DATA_OK, 0, 0, 0}};
        int written_fd = -1;
        if (pool &&
            unpack_pool_take(pool, entry, &data, &capacity, &inflated.result, &written_fd)) {
            inflated.data = data;
            status_sink_send(progress, entry->name);
            LINK_RESULT linked =
                written_fd >= 0 ? link_written_entry(status, entry, written_fd) : LINK_NOT_MADE;
            if (linked == LINK_NOT_MADE && unpack_pool_writes(pool)) unpack_pool_stop_writing(pool);
            result = linked == LINK_DONE     ? 0
                     : linked == LINK_FAILED ? -1
                                             : extract_inflated_entry(status, entry, &inflated);
            unpack_pool_recycle(pool, data, capacity);
            if (result == 0)
                report_step("unpacked %s (%u bytes)\n", entry->name, entry->uncompressed_length);
        } else {
            result = unpack_entry(&cache, entry, progress);
        }
        if (result != 0) break;
    }
    unpack_pool_destroy(pool);
    entry_buffers_release(&chunk_buffers);
    chunked_entries_release(&chunked);
    target_dir_close(&target);
    archive_reader_close(&reader);
    known_dirs_end();
    for (int slot = 0; slot < DEPENDENCY_SLOTS && cache.slots[slot]; ++slot)
        archive_status_destroy(cache.slots[slot]);
    return result;
}
