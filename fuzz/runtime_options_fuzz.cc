// The run-time options: a TOC (the fuzzer's bytes, closed by a cookie) read
// into the settings the interpreter is configured with.

#include <cstdint>
#include <cwchar>
#include <string>

#include "archive/reader.h"
#include "archive_bytes.h"
#include "python/runtime_options.h"

namespace {

void check_settings(const RUNTIME_OPTIONS *options) {
    // Of the switches checked here, only utf8_mode may also be -1; the others must be 0 or 1.
    if (options->utf8_mode < -1 || options->utf8_mode > 1) __builtin_trap();
    if (options->dev_mode < 0 || options->dev_mode > 1) __builtin_trap();
    if (options->unbuffered < 0 || options->unbuffered > 1) __builtin_trap();
    if (options->verbose < 0 || options->optimize < 0) __builtin_trap();
    if (options->use_hash_seed < 0 || options->use_hash_seed > 1) __builtin_trap();
    for (int i = 0; i < options->warn_option_count; ++i) {
        if (options->warn_options[i] == nullptr) __builtin_trap();
        // Staying below the limit leaves room for the terminator within OPTION_WIDE_MAX wide
        // characters.
        if (std::wcslen(options->warn_options[i]) >= OPTION_WIDE_MAX) __builtin_trap();
    }
    for (int i = 0; i < options->x_option_count; ++i) {
        if (options->x_options[i] == nullptr) __builtin_trap();
        if (std::wcslen(options->x_options[i]) >= OPTION_WIDE_MAX) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    static MemoryFile file;
    std::string archive(reinterpret_cast<const char *>(data), size);
    // The whole input becomes the TOC, at offset 0: 100 fuzzer bytes make a 188-byte file. The
    // appended cookie matches the input's size, so the fuzzer's changes land in the TOC entries
    // and not in the cookie.
    archive += cookie_bytes(0, static_cast<uint32_t>(size), 311);
    if (!file.write(reinterpret_cast<const uint8_t *>(archive.data()), archive.size())) return 0;
    ARCHIVE_STATUS *status = attach_archive(file, file.path());
    if (status == nullptr) return 0;
    RUNTIME_OPTIONS *options = runtime_options_parse(status);
    if (options != nullptr) check_settings(options);
    // Also reached with null after a failed parse, so runtime_options_free has to accept null.
    runtime_options_free(options);
    archive_status_destroy(status);
    return 0;
}
