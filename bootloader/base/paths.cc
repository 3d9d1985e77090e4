/*
 * Builds, checks and splits paths in fixed-size buffers, turning a result that would be cut short
 * into a false return. dir_of and base_of differ only in the libc function they pass to
 * split_path. join_three stands apart: it allocates its result, which the caller must free, and
 * has no length limit of its own.
 */
#include "base/paths.h"

#include <libgen.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool format_path_exists(char *buffer, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(buffer, QNZ_PATH_MAX, format, args);
    va_end(args);
    // vsnprintf returns the length the whole text needs, so 4095 still fits and 4096 means a
    // character was cut; buffer then holds the shortened text.
    if (length < 0 || static_cast<std::size_t>(length) >= QNZ_PATH_MAX) return false;
    struct stat info;
    return stat(buffer, &info) == 0;
}

namespace {

// dirname and basename may write into their argument, so they work on a
// private copy; the result may point into it.
bool split_path(char *destination, const char *path, char *(*split)(char *)) {
    std::size_t length = std::strlen(path);
    if (length >= QNZ_PATH_MAX) return false;
    char copy[QNZ_PATH_MAX];
    std::memcpy(copy, path, length + 1);
    const char *result = split(copy);
    // The result need not lie in copy: dirname gives a constant "." for a path without a slash.
    std::memmove(destination, result, std::strlen(result) + 1);
    return true;
}

}  // namespace

bool dir_of(char *destination, const char *path) { return split_path(destination, path, dirname); }

bool base_of(char *destination, const char *path) {
    return split_path(destination, path, __xpg_basename);
}

bool compose_path(char *destination, const char *directory, const char *name) {
    std::size_t directory_length = std::strlen(directory);
    // Reserves the added slash and the terminator, and keeps the unsigned subtractions below from
    // wrapping.
    if (directory_length > QNZ_PATH_MAX - 2) return false;
    std::size_t name_length = std::strlen(name);
    // Built on the stack so that the destination stays untouched on failure
    // and may be one of the inputs.
    char result[QNZ_PATH_MAX];
    std::memcpy(result, directory, directory_length);
    std::size_t length = directory_length;
    std::size_t room;
    if (directory_length == 0 || directory[directory_length - 1] != '/') {
        result[length++] = '/';
        room = QNZ_PATH_MAX - (directory_length + 2);
    } else {
        room = QNZ_PATH_MAX - directory_length;
    }
    if (name_length >= room) return false;
    std::memcpy(result + length, name, name_length);
    length += name_length;
    // One trailing slash of name is dropped: "/opt" and "lib/" give "/opt/lib". An empty name
    // leaves "/opt/".
    if (name_length > 0 && name[name_length - 1] == '/') --length;
    result[length] = '\0';
    std::memcpy(destination, result, length + 1);
    return true;
}

char *join_three(const char *first, const char *separator, const char *second) {
    if (first == nullptr) first = "";
    if (separator == nullptr) separator = "";
    if (second == nullptr) second = "";
    std::size_t first_length = std::strlen(first), separator_length = std::strlen(separator),
                second_length = std::strlen(second);
    char *joined =
        static_cast<char *>(std::malloc(first_length + separator_length + second_length + 1));
    if (joined == nullptr) return nullptr;
    // The last copy in each branch brings the terminator along. With separator ":", "a" and "b"
    // give "a:b", while "a" and "" give "a".
    if (first_length == 0) {
        std::memcpy(joined, second, second_length + 1);
    } else if (second_length == 0) {
        std::memcpy(joined, first, first_length + 1);
    } else {
        std::memcpy(joined, first, first_length);
        std::memcpy(joined + first_length, separator, separator_length);
        std::memcpy(joined + first_length + separator_length, second, second_length + 1);
    }
    return joined;
}
