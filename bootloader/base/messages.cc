#include "base/messages.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

void report_error(const char *format, ...) {
    // Two writes: the pid prefix tells a parent's messages from its child's.
    std::fprintf(stderr, "[%d] ", static_cast<int>(getpid()));
    va_list args;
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
