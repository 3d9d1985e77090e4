#include "base/messages.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

void report_error(const char *format, ...) {
    // The pid prefix tells a parent's messages from its child's. Prefix and
    // message leave in one write where they fit, so that the lines of a
    // parent and its child printing at once do not interleave.
    char line[8192];
    int prefix = std::snprintf(line, sizeof line, "[%d] ", static_cast<int>(getpid()));
    va_list args;
    va_start(args, format);
    int length =
        std::vsnprintf(line + prefix, sizeof line - static_cast<std::size_t>(prefix), format, args);
    va_end(args);
    if (length >= 0 && static_cast<std::size_t>(prefix + length) < sizeof line) {
        std::fwrite(line, 1, static_cast<std::size_t>(prefix + length), stderr);
        return;
    }
    std::fprintf(stderr, "[%d] ", static_cast<int>(getpid()));
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

void report_system_error(const char *call_name, const char *format, ...) {
    // Printing the message may itself change errno; perror must see the
    // failed call's value.
    int saved_errno = errno;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    errno = saved_errno;
    std::perror(call_name);
}
