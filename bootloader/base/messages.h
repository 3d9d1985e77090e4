#pragma once
// The two printers through which every diagnostic of the bootloader reaches
// standard error. Message texts carry their own prefix and trailing newline.
//
// Results throughout the bootloader follow one rule: a predicate, or a helper
// that only succeeds or fails and prints nothing, returns bool; an action that
// reports its own failure through these printers returns int, 0 or -1; the few
// results with more than two outcomes are named enums.

/// Writes "[pid] " and then the formatted message to standard error.
void report_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

/// Writes the formatted message (no pid prefix), then perror(call_name).
void report_system_error(const char *call_name, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
