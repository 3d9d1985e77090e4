// The splash resource parser: the fuzzer's bytes as the payload of an archive's
// one 'l' entry, stored, read into a SPLASH_STATUS.

#include <cstdint>
#include <cstring>
#include <string>

#include "archive/format_names.h"
#include "archive_bytes.h"
#include "splash/splash_resource.h"

namespace {

void check_record(const SPLASH_STATUS *splash) {
    // What the parser leaves must be what it says: terminated strings of the
    // lengths recorded.
    if (splash->script != nullptr &&
        std::strlen(splash->script) > static_cast<std::size_t>(splash->script_length))
        __builtin_trap();
    if (splash->requirements_length < 0 || splash->script_length < 0 || splash->image_length < 0)
        __builtin_trap();
    for (const char *path : {splash->tcl_library_path, splash->tk_library_path,
                             splash->tk_library_dir, splash->run_dir_name}) {
        if (memchr(path, '\0', QNZ_PATH_MAX) == nullptr) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    static MemoryFile file;
    uint32_t length = static_cast<uint32_t>(size);
    std::string toc = toc_entry_bytes(0, length, length, false, TYPE_SPLASH, "splash");
    std::string archive(reinterpret_cast<const char *>(data), size);
    archive += toc + cookie_bytes(length, static_cast<uint32_t>(toc.size()), 311);
    if (!file.write(reinterpret_cast<const uint8_t *>(archive.data()), archive.size())) return 0;
    ARCHIVE_STATUS *status = attach_archive(file, file.path());
    if (status == nullptr) return 0;
    SPLASH_STATUS *splash = splash_status_create();
    if (splash != nullptr) {
        if (splash_read_resource(splash, status) == 0) check_record(splash);
        splash_status_destroy(&splash);
    }
    archive_status_destroy(status);
    return 0;
}
