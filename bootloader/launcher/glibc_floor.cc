#include "launcher/glibc_floor.h"

#include <gnu/libc-version.h>

#include "archive/format_names.h"
#include "archive/reader.h"
#include "base/debug_log.h"
#include "base/messages.h"

namespace {

/// Larger numbers are no version of glibc: the text is malformed.
constexpr unsigned long VERSION_NUMBER_MAX = 999999;

/// A glibc version as two numbers, major then minor.
struct GLIBC_VERSION {
    unsigned long major;
    unsigned long minor;
};

// Reads the decimal number at *text, advancing past it; false when there is
// no digit or the number exceeds VERSION_NUMBER_MAX.
bool read_number(const char **text, unsigned long *number) {
    const char *p = *text;
    unsigned long value = 0;
    if (*p < '0' || *p > '9') return false;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + static_cast<unsigned long>(*p - '0');
        if (value > VERSION_NUMBER_MAX) return false;
        p++;
    }
    *number = value;
    *text = p;
    return true;
}

// "major.minor" at the start of text; *rest is what follows it.
bool read_version(const char *text, GLIBC_VERSION *version, const char **rest) {
    if (!read_number(&text, &version->major) || *text != '.') return false;
    text++;
    if (!read_number(&text, &version->minor)) return false;
    *rest = text;
    return true;
}

}  // namespace

bool glibc_floor_met(const char *floor, const char *system_version) {
    GLIBC_VERSION needed, found;
    const char *rest = nullptr;
    if (floor == nullptr || !read_version(floor, &needed, &rest) || *rest != '\0') return true;
    // A system version may go on (".9000" of a development snapshot): only
    // its first two numbers are compared.
    if (system_version == nullptr || !read_version(system_version, &found, &rest)) return true;
    if (found.major != needed.major) return found.major > needed.major;
    return found.minor >= needed.minor;
}

int glibc_floor_check(const ARCHIVE_STATUS *status) {
    const char *floor = archive_option_value(status, OPTION_GLIBC_FLOOR);
    if (floor == nullptr) return 0;
    const char *system_version = gnu_get_libc_version();
    report_step("glibc %s here; the packed files need %.63s\n", system_version, floor);
    if (glibc_floor_met(floor, system_version)) return 0;
    report_error("This application needs glibc %s or newer, but this system has glibc %s.\n", floor,
                 system_version);
    return -1;
}
