// The process entry of every bootloader process: the one the user started, a
// re-executed onedir process and a self-extracting child.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "archive/archive_status.h"
#include "archive/extraction_cache.h"
#include "archive/format_names.h"
#include "archive/reader.h"
#include "base/debug_log.h"
#include "base/messages.h"
#include "base/paths.h"
#include "launcher/entry_markers.h"
#include "launcher/executable_path.h"
#include "launcher/glibc_floor.h"
#include "launcher/marker_trust.h"
#include "launcher/run_modes.h"
#include "launcher/standard_streams.h"

int main(int argc, char **argv) {
    // Before anything opens a file: with a standard descriptor closed, that
    // file would take its number and receive every message meant for it.
    if (!open_closed_standard_streams()) return -1;
    ARCHIVE_STATUS *status = archive_status_create();
    if (status == nullptr) return -1;

    char executable_path[QNZ_PATH_MAX];
    char side_path[QNZ_PATH_MAX];
    const char *argv0 = argc > 0 ? argv[0] : nullptr;
    if (!resolve_executable_path(executable_path, argv0)) {
        // For one, a program started by a relative path from a working
        // directory deeper than a path can be.
        report_error("Cannot work out the path of the executable (started as %s): %s\n",
                     argv0 != nullptr ? argv0 : "", strerror(errno));
        return -1;
    }
    if (!side_archive_path(side_path, executable_path)) {
        report_error("Path of the external archive (%s.pkg) is too long!\n", executable_path);
        return -1;
    }

    bool onedir_mode = false;
    char *passed_dir = take_parent_markers(&onedir_mode);
    PASS_CREDENTIALS credentials;
    take_pass_credentials(&credentials);

    bool from_side_file = false;
    if (archive_attach(status, executable_path, executable_path) != 0) {
        if (archive_attach(status, side_path, executable_path) != 0) {
            report_error(
                "Cannot open Quenza archive from executable (%s) or external archive (%s)\n",
                executable_path, side_path);
            return -1;
        }
        from_side_file = true;
    }
    bool onedir_restarted = false;
    if (passed_dir != nullptr) {
        bool secure = started_secure();
        bool cache_entry_checked =
            !secure && !onedir_mode && credentials.cache_lock_fd >= 0 &&
            extraction_cache_resume(status, passed_dir, credentials.cache_lock_fd);
        MARKER_TRUST trust =
            marker_trust_check(passed_dir, onedir_mode, &credentials, status->home_dir,
                               cache_entry_checked, secure, status->needs_extraction);
        if (trust == MARKERS_REFUSED) return -1;
        onedir_restarted = trust == MARKERS_FROM_RESTART;
    }
    // A process started by a bootloader was already let through by its parent.
    if (from_side_file && passed_dir == nullptr &&
        check_side_load_allowed(executable_path, side_path) != 0)
        return -1;

    if (apply_inherited_process_name() != 0) return -1;

    const char *debug = std::getenv(ENV_DEBUG);
    debug_steps_enable((debug != nullptr && std::strcmp(debug, "1") == 0) ||
                       archive_option_value(status, OPTION_DEBUG) != nullptr);
    report_step("archive %s%s, for Python %d.%d (%.63s)\n", status->archive_path,
                from_side_file ? " (side-loaded)" : "", status->cookie.python_version / 100,
                status->cookie.python_version % 100, status->cookie.python_library_name);
    // Every process checks, before any of its modes unpacks a file or loads
    // one (Tcl/Tk for the splash screen, libpython): on a system older than
    // the packed files need, the first process stops with nothing made.
    if (glibc_floor_check(status) != 0) return -1;

    return launcher_run_modes(status, executable_path, argc, argv, passed_dir, onedir_restarted);
}
