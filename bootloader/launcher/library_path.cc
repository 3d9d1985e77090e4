#include "launcher/library_path.h"

#include <cstdlib>
#include <cstring>

#include "base/paths.h"

namespace {
constexpr char LIBRARY_PATH[] = "LD_LIBRARY_PATH";
constexpr char SAVED_LIBRARY_PATH[] = "LD_LIBRARY_PATH_ORIG";
}  // namespace

bool prepend_library_path(const char *directory) {
    const char *old_value = getenv(LIBRARY_PATH);
    if (old_value != nullptr && old_value[0] == '\0') old_value = nullptr;
    // The joined value is built from our own copy: the string getenv returned
    // belongs to the environment, which the setenv calls rewrite.
    char *saved = old_value != nullptr ? strdup(old_value) : nullptr;
    if (saved != nullptr) {
        setenv(SAVED_LIBRARY_PATH, saved, 1);
        old_value = saved;
    }
    char *joined = join_three(directory, ":", old_value);
    free(saved);
    if (joined == nullptr) return false;
    bool set = setenv(LIBRARY_PATH, joined, 1) == 0;
    free(joined);
    return set;
}

// The dynamic loader read LD_LIBRARY_PATH when this process started and
// keeps what it read: changing the variable now only changes what the
// application and the programs it starts see.
bool restore_library_path(const char *directory) {
    const char *value = getenv(LIBRARY_PATH);
    if (value == nullptr) return true;
    std::size_t length = strlen(directory);
    if (strncmp(value, directory, length) != 0) return true;
    if (value[length] == '\0') return unsetenv(LIBRARY_PATH) == 0;
    if (value[length] != ':') return true;
    // A copy: the string getenv returned belongs to the environment.
    char *users = strdup(value + length + 1);
    if (users == nullptr) return false;
    const char *saved = getenv(SAVED_LIBRARY_PATH);
    bool restored = setenv(LIBRARY_PATH, users, 1) == 0;
    if (restored && saved != nullptr && strcmp(saved, users) == 0)
        restored = unsetenv(SAVED_LIBRARY_PATH) == 0;
    free(users);
    return restored;
}
