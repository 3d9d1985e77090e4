#include "python/python_api.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "archive/extraction_cache.h"
#include "base/debug_log.h"
#include "base/files.h"
#include "base/messages.h"
#include "base/paths.h"
#include "base/shared_library.h"

PYTHON_API python_api;

int bind_python_functions(void *handle) {
// Expands once per listed function; #name gives both the symbol looked up and the text of the
// report. The cast takes its type from the list and dlsym cannot check it, so each entry must
// match the library's declaration.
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

// The loader says only "failed to map segment from shared object" when the
// directory's file system is mounted noexec; say what to do about it.
static void report_noexec_directory(const ARCHIVE_STATUS *status) {
    const char *directory = status->runtime_dir;
    if (!on_noexec_file_system(directory)) return;
    if (status->extraction_dir_ready && strcmp(directory, status->extraction_dir) == 0)
        report_error(
            "LOADER: %s is on a file system mounted noexec, from which no library can "
            "be loaded; unpack elsewhere: build with --runtime-tmpdir, or set TMPDIR "
            "to a directory that allows execution.\n",
            directory);
    else
        report_error(
            "LOADER: %s is on a file system mounted noexec, from which no library can "
            "be loaded; install the application where execution is allowed.\n",
            directory);
}

int python_library_version(void *handle) {
    using GetVersion = const char *(*)();
    auto get_version = reinterpret_cast<GetVersion>(dlsym(handle, "Py_GetVersion"));
    if (get_version == nullptr) return -1;
    const char *text = get_version();
    int major = 0, minor = 0;
    // Reads just the leading numbers: "3.11.4 (main)" gives 3 and 11, hence 311.
    if (text == nullptr || sscanf(text, "%d.%d", &major, &minor) != 2) return -1;
    // Limits each part to two digits so that the sum stays unambiguous; 3.100 would otherwise give
    // 400, the same as 4.0.
    if (major < 0 || major > 99 || minor < 0 || minor > 99) return -1;
    return major * 100 + minor;
}

int check_python_library_version(void *handle, const char *path, uint32_t archive_version) {
    int version = python_library_version(handle);
    if (version < 0) {
        report_error("Cannot tell the version of Python lib '%s': no Py_GetVersion!\n", path);
        return -1;
    }
    if (static_cast<uint32_t>(version) == archive_version) return 0;
    report_error("Python lib '%s' is Python %d.%d, but the archive was built for Python %u.%u!\n",
                 path, version / 100, version % 100, archive_version / 100, archive_version % 100);
    return -1;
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
            report_error(
                "%s needs the files of its folder beside it, in %s: copy or move the "
                "whole folder, not the executable alone (or build it with --onefile)\n",
                status->executable_path, status->runtime_dir);
        else
            report_noexec_directory(status);
        // A library of the right size (all a warm start checks) may still
        // be damaged.
        extraction_cache_suggest_clear(status->runtime_dir);
        return -1;
    }
    report_step("loaded %s\n", path);
    if (bind_python_functions(handle) != 0) return -1;
    return check_python_library_version(handle, path, status->cookie.python_version);
}
