#pragma once
// The report of each step of a start, for a user who wants to see why a
// start goes wrong (the launcher turns it on for QUENZA_DEBUG=1 in the
// environment, or for every start of an executable built with --debug).
// Off, a step costs the test of one flag: its arguments are not evaluated.

/// Whether steps are reported.
extern bool debug_steps_on;

/// Turns the report of the steps on or off.
void debug_steps_enable(bool on);

/// Reports one step through report_error, as "[pid] quenza: " and the
/// formatted text (which carries its own newline).
void report_step_text(const char *format, ...) __attribute__((format(printf, 1, 2)));

#define report_step(...)                                   \
    do {                                                   \
        if (debug_steps_on) report_step_text(__VA_ARGS__); \
    } while (0)
