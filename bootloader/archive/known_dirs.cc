#include "archive/known_dirs.h"

#include <new>
#include <string>
#include <unordered_set>

namespace {
// Only during one unpacking: outside it, a directory may go away between two
// calls (the tests remove their trees), and a stale answer would make a
// target unopenable.
std::unordered_set<std::string> *remembered = nullptr;
}  // namespace

void known_dirs_begin() {
    known_dirs_end();
    remembered = new (std::nothrow) std::unordered_set<std::string>();
}

void known_dirs_end() {
    delete remembered;
    remembered = nullptr;
}

bool known_dirs_has(const char *path) {
    return remembered != nullptr && remembered->count(path) != 0;
}

void known_dirs_add(const char *path) {
    if (remembered == nullptr) return;
    try {
        remembered->insert(path);
    } catch (...) {
        // Without memory it is only looked up again next time.
    }
}
