// The process entry of every bootloader process: the one the user started, a
// re-executed onedir process and a self-extracting child.
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/archive_status.h"
#include "archive/reader.h"
#include "launcher/environment.h"
#include "launcher/executable_path.h"
#include "launcher/messages.h"
#include "launcher/paths.h"
#include "launcher/run_modes.h"

namespace {

// A side file is only trusted when the executable was built to accept one,
// which the build tool marks by writing the side-load signature into it.
int check_side_load_allowed(const char *executable_path, const char *side_path) {
    FILE *executable = std::fopen(executable_path, "rb");
    if (executable == nullptr) {
        report_error("Cannot side-load external archive %s (code %d)!\n", side_path, -1);
        return -1;
    }
    unsigned char signature[8];
    signature_make(signature, SIDE_LOAD_SIGNATURE_BYTE);
    uint64_t found = find_last_pattern(executable, signature, sizeof signature);
    std::fclose(executable);
    if (found == 0) {
        report_error("Cannot side-load external archive %s (code %d)!\n", side_path, 1);
        return -1;
    }
    return 0;
}

// Takes over the process name the parent bootloader had, so that tools such
// as ps show the child under the application's name.
int apply_inherited_process_name() {
    char *name = env_copy("_QNZ_PROCNAME");
    if (name != nullptr) {
        if (prctl(PR_SET_NAME, name, 0, 0, 0) != 0) {
            report_error("LOADER: failed to set linux process name!\n");
            return -1;
        }
        std::free(name);
    }
    env_remove("_QNZ_PROCNAME");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    ARCHIVE_STATUS *status = archive_status_create();
    if (status == nullptr) return -1;

    char executable_path[QNZ_PATH_MAX];
    char side_path[QNZ_PATH_MAX];
    const char *argv0 = argc > 0 ? argv[0] : nullptr;
    if (!resolve_executable_path(executable_path, argv0)) return -1;
    if (!side_archive_path(side_path, executable_path)) return -1;

    // Markers left by a parent bootloader; the application never sees them.
    char *passed_dir = env_copy("_ZEBPASS2");
    int onedir_restarted = 0;
    if (passed_dir != nullptr) {
        char *onedir_mode = env_copy("_QNZ_ONEDIR_MODE");
        if (onedir_mode != nullptr) {
            onedir_restarted = std::strcmp(onedir_mode, "1") == 0;
            std::free(onedir_mode);
            env_remove("_QNZ_ONEDIR_MODE");
        }
    }
    env_remove("_ZEBPASS2");

    bool from_side_file = false;
    if (!archive_attach(status, executable_path, executable_path)) {
        if (!archive_attach(status, side_path, executable_path)) {
            report_error(
                "Cannot open Quenza archive from executable (%s) or external archive (%s)\n",
                executable_path, side_path);
            return -1;
        }
        from_side_file = true;
    }
    if (from_side_file && passed_dir == nullptr &&
        check_side_load_allowed(executable_path, side_path) != 0)
        return -1;

    if (apply_inherited_process_name() != 0) return -1;

    status->argc = argc;
    status->argv = argv;
    return launcher_run_modes(status, executable_path, passed_dir, onedir_restarted);
}
