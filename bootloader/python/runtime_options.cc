#include "python/runtime_options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "archive/format_names.h"
#include "archive/reader.h"
#include "base/messages.h"

const char *option_match(const char *text, const char *name) {
    size_t length = strlen(name);
    if (strncmp(text, name, length) != 0) return nullptr;
    char next = text[length];
    if (next == '\0') return text + length;
    if (next == ' ' || next == '=') return text + length + 1;
    return nullptr;
}

// One character of UTF-8 text at *text, advancing it; -1 for a byte
// sequence that is not UTF-8 (overlong, a surrogate, beyond U+10FFFF, cut).
static long next_utf8_character(const unsigned char **text) {
    const unsigned char *p = *text;
    int length = p[0] < 0x80             ? 1
                 : (p[0] & 0xE0) == 0xC0 ? 2
                 : (p[0] & 0xF0) == 0xE0 ? 3
                 : (p[0] & 0xF8) == 0xF0 ? 4
                                         : 0;
    if (length == 0) return -1;
    long value = length == 1 ? p[0] : p[0] & (0x7F >> length);
    for (int i = 1; i < length; i++) {
        if ((p[i] & 0xC0) != 0x80) return -1;  // also stops at the terminator
        value = (value << 6) | (p[i] & 0x3F);
    }
    static const long smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return -1;
    *text = p + length;
    return value;
}

bool wide_string_copy(const char *text, wchar_t **destination) {
    // The packer writes option texts as UTF-8; they are decoded as UTF-8
    // whatever the locale, which the interpreter has not configured yet.
    wchar_t buffer[OPTION_WIDE_MAX];
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    size_t length = 0;
    while (*p != 0) {
        // A text that does not fit is refused rather than cut.
        if (length + 1 >= OPTION_WIDE_MAX) return false;
        long character = next_utf8_character(&p);
        if (character < 0) return false;
        buffer[length++] = static_cast<wchar_t>(character);
    }
    buffer[length] = L'\0';
    *destination = wcsdup(buffer);
    return *destination != nullptr;
}

static bool is_warning_option(const char *name) { return name[0] == 'W' && name[1] == ' '; }
static bool is_x_option(const char *name) { return name[0] == 'X' && name[1] == ' '; }

// 0 when value is exactly "0", else 1; an empty value means 1.
static int32_t flag_value(const char *value) { return strcmp(value, "0") == 0 ? 0 : 1; }

/// Python's own limit for a hash seed (PYTHONHASHSEED, -X hash_seed).
constexpr unsigned long long HASH_SEED_MAX = 4294967295ull;

// A seed is decimal digits only and at most HASH_SEED_MAX; anything else
// would start the interpreter with a seed nobody asked for.
static bool parse_hash_seed(const char *text, uint64_t *seed) {
    if (text[0] < '0' || text[0] > '9') return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long value = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || value > HASH_SEED_MAX) return false;
    *seed = value;
    return true;
}

// First pass on one option name; -1, after reporting, for a value the
// interpreter must not be started with.
static int count_option(RUNTIME_OPTIONS *options, const char *name, int *warn_count, int *x_count) {
    if (strncmp(name, OPTION_PREFIX, sizeof OPTION_PREFIX - 1) == 0) return 0;
    if (strcmp(name, "v") == 0 || strcmp(name, "verbose") == 0) {
        options->verbose += 1;
    } else if (strcmp(name, "u") == 0 || strcmp(name, "unbuffered") == 0) {
        options->unbuffered = 1;
    } else if (strcmp(name, "O") == 0 || strcmp(name, "optimize") == 0) {
        options->optimize += 1;
    } else if (is_warning_option(name)) {
        *warn_count += 1;
    } else if (is_x_option(name)) {
        *x_count += 1;
    } else {
        const char *seed = option_match(name, "hash_seed");
        if (seed != nullptr && seed[0] != '\0') {
            if (!parse_hash_seed(seed, &options->hash_seed)) {
                report_error(
                    "Invalid run-time option '%s': the hash seed must be an integer "
                    "from 0 to %llu!\n",
                    name, HASH_SEED_MAX);
                return -1;
            }
            options->use_hash_seed = 1;
        }
    }
    return 0;
}

// Second pass on one name: stores warning and X option texts; false when one
// cannot be converted.
static bool store_option(RUNTIME_OPTIONS *options, const char *name) {
    if (is_warning_option(name)) {
        if (!wide_string_copy(name + 2, &options->warn_options[options->warn_option_count]))
            return false;
        options->warn_option_count += 1;
    } else if (is_x_option(name)) {
        const char *text = name + 2;
        if (!wide_string_copy(text, &options->x_options[options->x_option_count])) return false;
        options->x_option_count += 1;
        if (const char *value = option_match(text, "utf8")) options->utf8_mode = flag_value(value);
        if (const char *value = option_match(text, "dev")) options->dev_mode = flag_value(value);
    }
    return true;
}

RUNTIME_OPTIONS *runtime_options_parse(const ARCHIVE_STATUS *status) {
    RUNTIME_OPTIONS *options = static_cast<RUNTIME_OPTIONS *>(calloc(1, sizeof(RUNTIME_OPTIONS)));
    if (options == nullptr) return nullptr;
    options->utf8_mode = -1;

    // Only option entries carry options: a data file or a directory may be
    // named "u" or "W docs" without changing how the interpreter runs.
    int warn_count = 0, x_count = 0;
    for (const TOC_ENTRY *entry = archive_first_entry(status); archive_entry_in_toc(status, entry);
         entry = archive_next_entry(status, entry)) {
        if (entry->type_code != TYPE_OPTION) continue;
        if (count_option(options, entry->name, &warn_count, &x_count) != 0) {
            runtime_options_free(options);
            return nullptr;
        }
    }

    // One element more than counted, so that a count of 0 is a valid array too.
    // The counts are of entries seen, never negative.
    options->warn_options = static_cast<wchar_t **>(
        calloc(static_cast<std::size_t>(warn_count) + 1, sizeof(wchar_t *)));
    options->x_options =
        static_cast<wchar_t **>(calloc(static_cast<std::size_t>(x_count) + 1, sizeof(wchar_t *)));
    if (options->warn_options == nullptr || options->x_options == nullptr) {
        runtime_options_free(options);
        return nullptr;
    }
    for (const TOC_ENTRY *entry = archive_first_entry(status); archive_entry_in_toc(status, entry);
         entry = archive_next_entry(status, entry)) {
        if (entry->type_code != TYPE_OPTION) continue;
        if (!store_option(options, entry->name)) {
            runtime_options_free(options);
            return nullptr;
        }
    }
    return options;
}

void runtime_options_free(RUNTIME_OPTIONS *options) {
    if (options == nullptr) return;
    if (options->warn_options != nullptr) {
        for (int i = 0; i < options->warn_option_count; ++i) free(options->warn_options[i]);
        free(options->warn_options);
    }
    if (options->x_options != nullptr) {
        for (int i = 0; i < options->x_option_count; ++i) free(options->x_options[i]);
        free(options->x_options);
    }
    free(options);
}
