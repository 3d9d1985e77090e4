#include "archive/entry_name.h"

#include <sys/stat.h>

#include <cstring>

#include "base/messages.h"
#include "base/paths.h"

bool entry_name_is_safe(const char *name) {
    if (name[0] == '\0' || name[0] == '/') return false;
    const char *component = name;
    while (*component != '\0') {
        const char *end = std::strchr(component, '/');
        std::size_t length =
            end ? static_cast<std::size_t>(end - component) : std::strlen(component);
        if (length == 2 && component[0] == '.' && component[1] == '.') return false;
        if (!end) break;
        component = end + 1;
    }
    return true;
}

bool entry_path_avoids_links(const char *base, const char *relative_path) {
    char path[QNZ_PATH_MAX];
    std::size_t total = std::strlen(base);
    if (total >= sizeof(path)) return true;
    std::memcpy(path, base, total + 1);

    const char *component = relative_path;
    while (*component != '\0') {
        const char *end = std::strchr(component, '/');
        if (!end) return true;  // the last component is the target itself
        std::size_t length = static_cast<std::size_t>(end - component);
        // A doubled slash gives an empty component, which adds nothing to path.
        if (length > 0) {
            // Counts the slash and the component; >= keeps a byte for the terminator.
            if (total + 1 + length >= sizeof(path)) return true;
            path[total++] = '/';
            std::memcpy(path + total, component, length);
            total += length;
            path[total] = '\0';
            struct stat info;
            // lstat examines the link itself; stat would follow it and S_ISLNK could never hold.
            if (lstat(path, &info) != 0) return true;  // nothing further down exists yet
            if (S_ISLNK(info.st_mode)) return false;
        }
        component = end + 1;
    }
    return true;
}

int entry_name_check(const char *name, const char *shown_name) {
    if (entry_name_is_safe(name)) return 0;
    report_error("Failed to extract %s: entry name is not a safe relative path!\n", shown_name);
    return -1;
}

int entry_links_check(const char *base, const char *name, const char *shown_name) {
    if (entry_path_avoids_links(base, name)) return 0;
    report_error("Failed to extract %s: a directory on its path is a symbolic link!\n", shown_name);
    return -1;
}

int entry_target_check(const char *base, const char *name, const char *shown_name) {
    // The name goes first because the link walk does not look for "..".
    if (entry_name_check(name, shown_name) != 0) return -1;
    return entry_links_check(base, name, shown_name);
}
