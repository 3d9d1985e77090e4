#include "python/python_api.h"

#include <dlfcn.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>

#include "base/debug_log.h"
#include "base/messages.h"
#include "base/paths.h"
#include "base/shared_library.h"

PYTHON_API python_api;

int bind_python_functions(void *handle) {
#define QNZ_BIND(name, result, parameters)                                          \
    python_api.name = reinterpret_cast<result(*) parameters>(dlsym(handle, #name)); \
    if (python_api.name == nullptr) {                                               \
        report_error("Cannot dlsym for " #name "\n");                               \
        return -1;                                                                  \
    }
    QNZ_PYTHON_FUNCTIONS(QNZ_BIND)
#undef QNZ_BIND
    return 0;
}

int interpreter_library_load(const ARCHIVE_STATUS *status) {
    char name[PYTHON_LIBRARY_NAME_MAX];
    // The cookie's field is not necessarily terminated; measure it bounded.
    const char *reported = status->cookie.python_library_name;
    int length = static_cast<int>(strnlen(reported, sizeof status->cookie.python_library_name));
    if (length >= PYTHON_LIBRARY_NAME_MAX) {
        report_error("Reported length (%d) of DLL name (%.*s) length exceeds buffer[%d] space\n",
                     length, length, reported, PYTHON_LIBRARY_NAME_MAX);
        return -1;
    }
    snprintf(name, sizeof name, "%.*s", length, reported);

    char path[QNZ_PATH_MAX];
    if (!compose_path(path, status->runtime_dir, name)) {
        report_error("Path of DLL (%s) length exceeds buffer[%d] space\n", status->runtime_dir,
                     static_cast<int>(QNZ_PATH_MAX));
        return -1;
    }
    void *handle = open_shared_library(path);
    if (handle == nullptr) {
        const char *reason = dlerror();
        report_error("Error loading Python lib '%s': dlopen: %s\n", path,
                     reason != nullptr ? reason : "unknown error");
        // A onedir executable copied out of its folder: say what it needs.
        if (!status->extraction_dir_ready && access(path, F_OK) != 0)
            report_error("%s needs the files of its folder beside it, in %s: copy or move the "
                         "whole folder, not the executable alone (or build it with --onefile)\n",
                         status->executable_path, status->runtime_dir);
        return -1;
    }
    report_step("loaded %s\n", path);
    return bind_python_functions(handle);
}
