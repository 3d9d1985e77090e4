#include "base/debug_log.h"

#include <cstdarg>
#include <cstdio>

#include "base/messages.h"
#include "base/paths.h"

bool debug_steps_on = false;

void debug_steps_enable(bool on) { debug_steps_on = on; }

void report_step_text(const char *format, ...) {
    // Room for a path and the words around it; a longer text is cut.
    char text[QNZ_PATH_MAX + 256];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length < 0) return;
    if (static_cast<std::size_t>(length) >= sizeof text) text[sizeof text - 2] = '\n';
    report_error("quenza: %s", text);
}
