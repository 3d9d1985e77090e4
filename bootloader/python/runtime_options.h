#pragma once
// The interpreter options that the build tool records in the names of option
// entries (verbosity, unbuffered streams, optimisation, warnings, X options,
// hash seed).

#include <wchar.h>

#include <cstdint>

#include "archive/archive_status.h"

/// Capacity, in wide characters including the terminator, of the buffer an
/// option text is converted in.
constexpr int OPTION_WIDE_MAX = 4096;

struct RUNTIME_OPTIONS {
    int32_t verbose;
    int32_t unbuffered;
    int32_t optimize;
    int32_t use_hash_seed;
    uint64_t hash_seed;
    int32_t utf8_mode;  // -1 unless an X utf8 option was given
    int32_t dev_mode;
    int32_t warn_option_count;
    wchar_t **warn_options;
    int32_t x_option_count;
    wchar_t **x_options;
};

/// Reads the names of the option entries ('o') into a new record. Null when
/// memory ran out or an option text could not be converted (silently), or
/// when a hash seed is not an integer from 0 to 4294967295 (reported).
RUNTIME_OPTIONS *runtime_options_parse(const ARCHIVE_STATUS *status);

/// Frees the record, its arrays and their strings; null is accepted.
void runtime_options_free(RUNTIME_OPTIONS *options);

/// When text is name alone, or name followed by a space or "=", the text
/// after that separator (possibly empty); otherwise null.
const char *option_match(const char *text, const char *name);

/// Stores in *destination a heap wide-character copy of text decoded as
/// UTF-8, whatever the locale. False when the text is not UTF-8, needs
/// OPTION_WIDE_MAX or more wide characters, or memory ran out.
bool wide_string_copy(const char *text, wchar_t **destination);
