#pragma once
// Path operations that work inside caller-supplied 4096-byte buffers and never
// shorten a path silently: a result that does not fit is a failure.

#include <cstddef>

/// Size of every path buffer; a path has at most QNZ_PATH_MAX - 1 characters.
constexpr std::size_t QNZ_PATH_MAX = 4096;

/// Formats a path into buffer (QNZ_PATH_MAX bytes) and tells whether it
/// exists; a text of more than 4095 characters counts as absent without the
/// file system being consulted.
bool format_path_exists(char *buffer, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

/// POSIX dirname of path into destination; false (destination untouched)
/// when path has 4096 or more characters.
bool dir_of(char *destination, const char *path);

/// POSIX (__xpg_basename) basename of path into destination; false
/// (destination untouched) when path has 4096 or more characters.
bool base_of(char *destination, const char *path);

/// Joins directory and name with exactly one slash between them into
/// destination (which may be one of them); false, destination untouched, when
/// the result does not fit.
bool compose_path(char *destination, const char *directory, const char *name);

/// New heap string first + separator + second, the separator dropped when
/// either side is empty; null arguments count as empty. Null when out of memory.
char *join_three(const char *first, const char *separator, const char *second);
