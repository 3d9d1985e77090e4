#include "base/environment.h"

#include <cstdlib>
#include <cstring>

char *env_copy(const char *name) {
    const char *value = std::getenv(name);
    // An empty value means the same as an unset variable to every caller.
    if (value == nullptr || value[0] == '\0') return nullptr;
    return strdup(value);
}

bool env_put(const char *name, const char *value) { return setenv(name, value, 1) == 0; }

bool env_remove(const char *name) { return unsetenv(name) == 0; }
