#include "splash/splash_resource.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "archive/extraction.h"
#include "archive/format_names.h"
#include "archive/reader.h"
#include "base/messages.h"
#include "base/paths.h"

SPLASH_STATUS *splash_status_create() {
    // Zero-filling makes every pointer null, so the record can be destroyed at any stage of being
    // filled.
    auto *splash = static_cast<SPLASH_STATUS *>(calloc(1, sizeof(SPLASH_STATUS)));
    if (splash == nullptr)
        report_system_error("calloc", "Cannot allocate memory for SPLASH_STATUS.\n");
    return splash;
}

void splash_status_destroy(SPLASH_STATUS **handle) {
    SPLASH_STATUS *splash = *handle;
    if (splash != nullptr) {
        free(splash->script);
        free(splash->image);
        free(splash->requirements);
        // Only the array of handles is freed here; the libraries behind them are not closed.
        free(splash->dependency_handles);
        free(splash);
    }
    *handle = nullptr;
}

namespace {

const TOC_ENTRY *find_splash_entry(const ARCHIVE_STATUS *status) {
    for (const TOC_ENTRY *entry = archive_first_entry(status); archive_entry_in_toc(status, entry);
         entry = archive_next_entry(status, entry))
        if (entry->type_code == TYPE_SPLASH) return entry;
    return nullptr;
}

// A name field ends at its first NUL or after all 16 bytes.
void copy_name(char *destination, const char *field) {
    // The destination needs SPLASH_NAME_LENGTH + 1 bytes: a field without a NUL gives length 16,
    // and the terminator goes to index 16.
    std::size_t length = strnlen(field, SPLASH_NAME_LENGTH);
    memcpy(destination, field, length);
    destination[length] = '\0';
}

// A block lies inside the payload when offset + length <= payload length,
// computed in 64 bits so that no sum wraps.
bool block_inside(uint32_t offset, int32_t length, uint64_t payload_length) {
    // The length must not be negative, as the cast would turn it into a huge number; check_blocks
    // tests that first. Offset 0xFFFFFFF0 with length 32 would wrap to 16 in 32 bits, but here
    // exceeds any small payload.
    return static_cast<uint64_t>(offset) + static_cast<uint64_t>(length) <= payload_length;
}

// Lengths count as signed: one of 2^31 or more cannot be allocated. At least
// one byte is asked for so that an empty block is not mistaken for a failure.
void *allocate_block(int32_t length, std::size_t extra) {
    if (length < 0) return nullptr;
    // extra is room beyond the block, zeroed by calloc; the script uses one such byte as its
    // terminator.
    std::size_t size = static_cast<std::size_t>(length) + extra;
    return calloc(size == 0 ? 1 : size, 1);
}

// The declared blocks must lie inside the payload before anything is
// allocated for them: a few bytes of resource may declare gigabytes.
int check_blocks(const SPLASH_RESOURCE *resource, uint64_t payload_length) {
    const uint32_t blocks[][2] = {
        {resource->script_offset, resource->script_length},
        {resource->image_offset, resource->image_length},
        {resource->requirements_offset, resource->requirements_length},
    };
    for (const auto &block : blocks) {
        // In a payload of 100 bytes, a block at offset 88 may have length 12 but not 13. A length
        // of 0 passes as long as its offset is not past the end.
        int32_t length = static_cast<int32_t>(ntohl(block[1]));
        if (length < 0 || !block_inside(ntohl(block[0]), length, payload_length)) {
            report_error("SPLASH: Splash resource data lies outside the resource.\n");
            return -1;
        }
    }
    return 0;
}

// The four names, and the Tk script directory under home_dir.
int read_names(SPLASH_STATUS *splash, const ARCHIVE_STATUS *status,
               const SPLASH_RESOURCE *resource) {
    // The two library path fields hold only file names until set_final_paths puts a directory
    // before them.
    copy_name(splash->tcl_library_path, resource->tcl_library_name);
    copy_name(splash->tk_library_path, resource->tk_library_name);
    copy_name(splash->run_dir_name, resource->run_dir_name);
    char dir_name[SPLASH_NAME_LENGTH + 1];
    copy_name(dir_name, resource->tk_library_dir_name);
    if (!compose_path(splash->tk_library_dir, status->home_dir, dir_name)) {
        report_error("SPLASH: Path %s/%s is too long.\n", status->home_dir, dir_name);
        return -1;
    }
    return 0;
}

int allocate_blocks(SPLASH_STATUS *splash, const SPLASH_RESOURCE *resource) {
    // The lengths are stored in host byte order, and copy_blocks and staging rely on these stored
    // values. Buffers already allocated when another fails stay in the record for
    // splash_status_destroy.
    splash->script_length = static_cast<int32_t>(ntohl(resource->script_length));
    splash->script = static_cast<char *>(allocate_block(splash->script_length, 1));
    splash->image_length = static_cast<int32_t>(ntohl(resource->image_length));
    splash->image = static_cast<unsigned char *>(allocate_block(splash->image_length, 0));
    splash->requirements_length = static_cast<int32_t>(ntohl(resource->requirements_length));
    splash->requirements = static_cast<char *>(allocate_block(splash->requirements_length, 0));
    if (splash->script == nullptr || splash->image == nullptr || splash->requirements == nullptr) {
        report_error("Cannot allocate memory for necessary files.\n");
        return -1;
    }
    return 0;
}

int copy_blocks(SPLASH_STATUS *splash, const SPLASH_RESOURCE *resource,
                const unsigned char *payload) {
    // The lengths were checked to be non-negative before the blocks were allocated.
    memcpy(splash->script, payload + ntohl(resource->script_offset),
           static_cast<std::size_t>(splash->script_length));
    memcpy(splash->image, payload + ntohl(resource->image_offset),
           static_cast<std::size_t>(splash->image_length));
    memcpy(splash->requirements, payload + ntohl(resource->requirements_offset),
           static_cast<std::size_t>(splash->requirements_length));
    // Staging walks the names with string functions, so the last one must end
    // inside the block.
    if (splash->requirements_length > 0 &&
        splash->requirements[splash->requirements_length - 1] != '\0') {
        report_error("SPLASH: Splash requirements are not NUL-terminated.\n");
        return -1;
    }
    return 0;
}

int read_payload(SPLASH_STATUS *splash, const ARCHIVE_STATUS *status, const unsigned char *payload,
                 uint64_t payload_length) {
    // The fixed part must be complete before any of its fields is read through the cast below.
    if (payload_length < sizeof(SPLASH_RESOURCE)) {
        report_error("SPLASH: Splash resource is too short.\n");
        return -1;
    }
    const auto *resource = reinterpret_cast<const SPLASH_RESOURCE *>(payload);
    if (read_names(splash, status, resource) < 0) return -1;
    // This must precede allocate_blocks and copy_blocks, neither of which compares offsets or
    // lengths with the payload.
    if (check_blocks(resource, payload_length) < 0) return -1;
    if (allocate_blocks(splash, resource) < 0) return -1;
    return copy_blocks(splash, resource, payload);
}

}  // namespace

int splash_read_resource(SPLASH_STATUS *splash, const ARCHIVE_STATUS *status) {
    const TOC_ENTRY *entry = find_splash_entry(status);
    if (entry == nullptr) return -1;
    unsigned char *payload = archive_read_entry(status, entry);
    if (payload == nullptr) return -1;
    // The payload is freed whether or not this succeeds, so nothing in the record may point into
    // it.
    int result = read_payload(splash, status, payload, entry->uncompressed_length);
    free(payload);
    return result;
}

namespace {

// Extracts one requirement as run_dir_name/<its name>.
SPLASH_STAGING extract_requirement(const ARCHIVE_STATUS *status, const SPLASH_STATUS *splash,
                                   const TOC_ENTRY *entry) {
    char target[QNZ_PATH_MAX];
    // The target begins with run_dir_name because set_final_paths later looks for the libraries in
    // that directory under extraction_dir; the two must agree.
    if (!compose_path(target, splash->run_dir_name, entry->name)) {
        report_error("SPLASH: Path %s/%s is too long.\n", splash->run_dir_name, entry->name);
        return SPLASH_STAGING_FAILED;
    }
    if (archive_extract_as(status, entry, target) != 0) {
        report_error("SPLASH: Cannot extract requirement %s.\n", entry->name);
        return SPLASH_REQUIREMENT_NOT_EXTRACTED;
    }
    return SPLASH_STAGED;
}

// Walks the requirements: names before the first one the archive holds are
// skipped (onedir: they lie on disk), a missing name after it is a failure.
SPLASH_STAGING unpack_requirements(const ARCHIVE_STATUS *status, const SPLASH_STATUS *splash,
                                   bool *found) {
    std::size_t length = static_cast<std::size_t>(splash->requirements_length);
    // The block "a\0b\0" has length 4: "a" is read at position 0, "b" at 2, and the walk ends at
    // 4.
    for (std::size_t position = 0; position < length;) {
        const char *name = splash->requirements + position;
        std::size_t name_length = strnlen(name, length - position);
        // strnlen returning all that remains means no NUL was found, and the name must not reach
        // the string functions below.
        if (name_length == length - position) {
            report_error("SPLASH: Splash requirements are not NUL-terminated.\n");
            return SPLASH_STAGING_FAILED;
        }
        const TOC_ENTRY *entry = archive_entry_by_name(status, name);
        // If only B of the names A, B, C is in the archive, A is skipped, B is extracted and C is
        // reported as missing.
        if (entry != nullptr) {
            *found = true;
            SPLASH_STAGING result = extract_requirement(status, splash, entry);
            if (result != SPLASH_STAGED) return result;
        } else if (*found) {
            report_error("SPLASH: Cannot find requirement %s in archive.\n", name);
            return SPLASH_STAGING_FAILED;
        }
        position += name_length + 1;
    }
    return SPLASH_STAGED;
}

// destination = base/name, where name may be destination's current content.
int rebase(char *destination, const char *base, const char *name_source) {
    char name[QNZ_PATH_MAX];
    // The copy is needed because destination and name_source may be the same buffer, which
    // compose_path writes to while still reading the name. The source must fit in QNZ_PATH_MAX.
    strcpy(name, name_source);
    if (!compose_path(destination, base, name)) {
        report_error("SPLASH: Path %s/%s is too long.\n", base, name);
        return -1;
    }
    return 0;
}

int set_final_paths(const ARCHIVE_STATUS *status, SPLASH_STATUS *splash, bool found) {
    char base[QNZ_PATH_MAX];
    // With extraction_dir /x, run_dir_name r and library name t, the result is /x/r/t if something
    // was extracted, otherwise home_dir/t.
    if (found) {
        if (rebase(base, status->extraction_dir, splash->run_dir_name) < 0) return -1;
    } else {
        strcpy(base, status->home_dir);
    }
    char last_component[QNZ_PATH_MAX];
    // read_names already put home_dir before this directory, so it is reduced to its last
    // component before the new base is added.
    base_of(last_component, splash->tk_library_dir);
    if (rebase(splash->tcl_library_path, base, splash->tcl_library_path) < 0 ||
        rebase(splash->tk_library_path, base, splash->tk_library_path) < 0 ||
        rebase(splash->tk_library_dir, base, last_component) < 0)
        return -1;
    return 0;
}

}  // namespace

SPLASH_STAGING splash_stage_files(const ARCHIVE_STATUS *status, SPLASH_STATUS *splash) {
    bool found = false;
    SPLASH_STAGING result = SPLASH_STAGED;
    if (splash->requirements_length > 0) result = unpack_requirements(status, splash, &found);
    if (result == SPLASH_STAGED && set_final_paths(status, splash, found) != 0)
        result = SPLASH_STAGING_FAILED;
    return result;
}
