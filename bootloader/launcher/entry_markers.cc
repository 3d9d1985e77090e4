/*
 * Takes over the markers a parent bootloader left in the environment and decides whether a side
 * file may be used. The directory from take_parent_markers steers main: when it is non-null, the
 * markers go through the trust check and the side-load check is skipped. The process name is
 * applied only after both checks have passed.
 */
#include "launcher/entry_markers.h"

#include <sys/prctl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/archive_status.h"
#include "archive/format_names.h"
#include "archive/reader.h"
#include "base/environment.h"
#include "base/messages.h"

char *take_parent_markers(bool *onedir_restarted) {
    char *passed_dir = env_copy(ENV_PASSED_DIR);
    *onedir_restarted = false;
    if (passed_dir != nullptr) {
        char *onedir_mode = env_copy(ENV_ONEDIR_MODE);
        if (onedir_mode != nullptr) {
            *onedir_restarted = std::strcmp(onedir_mode, "1") == 0;
            std::free(onedir_mode);
            env_remove(ENV_ONEDIR_MODE);
        }
    }
    env_remove(ENV_PASSED_DIR);
    return passed_dir;
}

int apply_inherited_process_name() {
    char *name = env_copy(ENV_PROCESS_NAME);
    if (name != nullptr) {
        // The kernel keeps 15 bytes of a thread name and silently cuts the rest, so a long name is
        // not a failure here.
        if (prctl(PR_SET_NAME, name, 0, 0, 0) != 0) {
            report_error("LOADER: failed to set linux process name!\n");
            return -1;
        }
        std::free(name);
    }
    env_remove(ENV_PROCESS_NAME);
    return 0;
}

// A side file is only trusted when the executable was built to accept one,
// which the build tool marks by writing the side-load signature into it.
int check_side_load_allowed(const char *executable_path, const char *side_archive_path) {
    FILE *executable = std::fopen(executable_path, "rb");
    if (executable == nullptr) {
        report_error("Cannot side-load external archive %s (code %d)!\n", side_archive_path, -1);
        return -1;
    }
    unsigned char signature[8];
    signature_make(signature, SIDE_LOAD_SIGNATURE_BYTE);
    uint64_t found = find_last_pattern(executable, signature, sizeof signature);
    std::fclose(executable);
    // A result of 0 is taken as no match. The executable is already closed by now, so both
    // outcomes leave nothing open.
    if (found == 0) {
        report_error("Cannot side-load external archive %s (code %d)!\n", side_archive_path, 1);
        return -1;
    }
    return 0;
}
