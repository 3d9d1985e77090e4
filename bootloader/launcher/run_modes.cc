#include "launcher/run_modes.h"

#include <sys/prctl.h>

#include <cstdlib>
#include <cstring>

#include "archive/bulk_extraction.h"
#include "archive/digest_check.h"
#include "archive/extraction_cache.h"
#include "archive/extraction_dir.h"
#include "archive/format_names.h"
#include "archive/reader.h"
#include "base/debug_log.h"
#include "base/environment.h"
#include "base/messages.h"
#include "base/paths.h"
#include "launcher/child_process.h"
#include "launcher/library_path.h"
#include "launcher/marker_trust.h"
#include "launcher/splash_handoff.h"
#include "launcher/unpack_guard.h"
#include "python/application.h"
#include "splash/splash_channel.h"
#include "splash/splash_screen.h"

namespace {

/// The command line of this process, handed on unchanged.
struct COMMAND_LINE {
    int argc;
    char **argv;
};

// Runs the application in this process from passed_dir (or from home_dir when
// they are the same) and shuts the interpreter down. The result of
// application_launch, or -1 when passed_dir does not fit a path buffer.
int run_application_here(ARCHIVE_STATUS *status, const char *passed_dir, COMMAND_LINE line) {
    // A restart from the extraction cache has checked its directory already.
    bool checked = status->extraction_dir_ready && strcmp(status->extraction_dir, passed_dir) == 0;
    if (!checked && strcmp(status->home_dir, passed_dir) != 0 &&
        extraction_dir_adopt(status, passed_dir) != 0)
        return -1;
    // The process that started this one put passed_dir in front.
    if (!restore_library_path(passed_dir)) {
        report_error("LOADER: failed to restore LD_LIBRARY_PATH!\n");
        return -1;
    }
    int result = application_launch(status, line.argc, line.argv);
    interpreter_shutdown(status);
    report_step("the application ended: result %d\n", result);
    if (result == APPLICATION_INTERRUPTED) return application_end_by_interrupt();
    return result;
}

int run_onedir_first_start(ARCHIVE_STATUS *status, const char *executable_path, COMMAND_LINE line) {
    report_step("onedir start: running from %s\n", status->home_dir);
    env_put(ENV_PASSED_DIR, status->home_dir);
    env_put(ENV_ONEDIR_MODE, "1");
    if (pass_credentials_for_restart() != 0) return -1;
    if (!prepend_library_path(status->home_dir)) return -1;
    return restart_self(executable_path, line.argc, line.argv);
}

// made_extraction_dir: whether this process created an extraction directory
// before getting here (an archive that needs extraction, restarted as onedir).
// Nothing of the application runs from that directory, only the splash screen
// may have staged files in it, so it is removed once the splash is closed.
int run_onedir_restarted(ARCHIVE_STATUS *status, const char *executable_path, COMMAND_LINE line,
                         const char *passed_dir, bool made_extraction_dir) {
    char made_dir[QNZ_PATH_MAX] = "";
    if (made_extraction_dir) memcpy(made_dir, status->extraction_dir, sizeof made_dir);
    extraction_dirs_sweep_drop();
    SPLASH_STATUS *splash = splash_screen_start(status, executable_path);
    SPLASH_CHANNEL *channel = offer_splash_channel_here(splash);
    int result = run_application_here(status, passed_dir, line);
    splash_channel_finish(&channel);
    splash_screen_finish(&splash);
    if (made_dir[0] != '\0') remove_directory_tree(made_dir);
    return result;
}

bool has_splash_resource(const ARCHIVE_STATUS *status) {
    for (const TOC_ENTRY *entry = archive_first_entry(status); archive_entry_in_toc(status, entry);
         entry = archive_next_entry(status, entry)) {
        if (entry->type_code == TYPE_SPLASH) return true;
    }
    return false;
}

// A start that fails after a directory was made for it removes it: left
// behind, it would only fill the disk that may have made it fail.
int abandon_start(ARCHIVE_STATUS *status, SPLASH_STATUS **splash, const char *made_dir) {
    unpack_guard_end();
    splash_screen_finish(splash);
    if (made_dir[0] != '\0') extraction_dir_remove(status, made_dir);
    return -1;
}

// Runs the application from the extraction cache in this very process: it
// restarts itself in place, as a onedir start does, keeping the lock on the
// cache directory through the exec. No second process means no fork, no
// wait and no relaying: signals and the exit status are the application's.
int restart_from_cache(ARCHIVE_STATUS *status, const char *executable_path, COMMAND_LINE line) {
    unpack_guard_end();
    report_step("restarting in place to run from %s\n", status->extraction_dir);
    env_put(ENV_PASSED_DIR, status->extraction_dir);
    char process_name[16] = {0};
    if (prctl(PR_GET_NAME, process_name, 0, 0, 0) == 0) env_put(ENV_PROCESS_NAME, process_name);
    if (pass_credentials_for_restart() != 0 || extraction_cache_hand_over() != 0) return -1;
    if (!prepend_library_path(status->extraction_dir)) return -1;
    return restart_self(executable_path, line.argc, line.argv);
}

// What the one-file parent does while its child runs: the stale directories
// that crashed runs left are removed then, not before the application starts.
void sweep_while_waiting() {
    std::size_t removed = extraction_dirs_sweep();
    if (removed > 0) report_step("removed %zu stale extraction directories\n", removed);
}

// The unpack guard removes the directory made for this run on a signal until
// the child is about to start; the relaying handlers of spawn_and_wait_child
// then replace it.
int run_self_extracting_parent(ARCHIVE_STATUS *status, const char *executable_path,
                               COMMAND_LINE line) {
    if (status->extraction_dir_ready)
        report_step("one-file start: unpacking into %s\n", status->extraction_dir);
    else
        report_step("one-file start: looking for the extraction cache\n");
    // The directory made for this run. With the extraction cache it holds
    // only what the splash screen staged, and the application runs from the
    // cache, which stays.
    char made_dir[QNZ_PATH_MAX] = "";
    if (status->extraction_dir_ready) memcpy(made_dir, status->extraction_dir, sizeof made_dir);
    unpack_guard_begin(status);
    SPLASH_STATUS *splash = splash_screen_start(status, executable_path);
    unpack_guard_listen();
    STATUS_SINK progress = splash_screen_status_sink(splash);
    CACHE_USE cache = extraction_cache_take(status, &progress);
    if (cache == CACHE_FAILED) return abandon_start(status, &splash, made_dir);
    // Without a splash screen nothing is left for a parent to do.
    if (cache == CACHE_READY && made_dir[0] == '\0' && splash == nullptr)
        return restart_from_cache(status, executable_path, line);
    if (cache != CACHE_READY) {
        if (!status->extraction_dir_ready) {
            if (extraction_dir_make(status) != 0) return abandon_start(status, &splash, made_dir);
            memcpy(made_dir, status->extraction_dir, sizeof made_dir);
            unpack_guard_begin(status);
            unpack_guard_listen();
        }
        if (unpack_required_entries(status, &progress) != 0)
            return abandon_start(status, &splash, made_dir);
    }
    if (pass_credentials_for_child(status->extraction_dir) != 0)
        return abandon_start(status, &splash, made_dir);
    env_put(ENV_PASSED_DIR, status->extraction_dir);
    char process_name[16] = {0};
    if (prctl(PR_GET_NAME, process_name, 0, 0, 0) == 0) env_put(ENV_PROCESS_NAME, process_name);
    if (!prepend_library_path(status->extraction_dir))
        return abandon_start(status, &splash, made_dir);

    bool ignore_signals = archive_option_value(status, OPTION_IGNORE_SIGNALS) != nullptr;
    SPLASH_CHANNEL *channel = offer_splash_channel_to_child(splash);
    unpack_guard_disarm();
    int result = spawn_and_wait_child(executable_path, ignore_signals, line.argc, line.argv,
                                      sweep_while_waiting);
    splash_channel_finish(&channel);
    // Tcl/Tk may have been loaded from the extraction directory: the splash
    // screen is closed before the directory goes.
    splash_screen_finish(&splash);
    if (made_dir[0] != '\0') {
        extraction_dir_remove(status, made_dir);
        report_step("removed %s\n", made_dir);
    }
    archive_status_destroy(status);
    reraise_child_signal();
    return result;
}

bool verify_requested() {
    const char *value = std::getenv(ENV_VERIFY);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace

int launcher_run_modes(ARCHIVE_STATUS *status, const char *executable_path, int argc, char **argv,
                       const char *passed_dir, bool onedir_restarted) {
    COMMAND_LINE line = {argc, argv};
    int inherited_channel = take_splash_channel_marker();
    if (passed_dir != nullptr && !onedir_restarted) {
        if (status->extraction_dir_ready)
            report_step("restarted in place: running from the extraction cache %s\n", passed_dir);
        else
            report_step("child of a one-file start: running from %s\n", passed_dir);
        accept_inherited_splash_channel(inherited_channel);
        return run_application_here(status, passed_dir, line);  // self-extracting child
    }
    // The first process checks, before any file is unpacked or used.
    if (passed_dir == nullptr && verify_requested() && archive_verify_digests(status) != 0)
        return -1;
    if (status->needs_extraction) {
        // A start that runs from the extraction cache needs a directory of
        // its own only for what the splash screen stages.
        bool cached = passed_dir == nullptr &&
                      archive_option_value(status, OPTION_ONEFILE_CACHE) != nullptr &&
                      !has_splash_resource(status);
        if (!cached && extraction_dir_make(status) != 0) return -1;
        if (passed_dir != nullptr) {
            return run_onedir_restarted(status, executable_path, line, passed_dir, true);
        }
        return run_self_extracting_parent(status, executable_path, line);
    }
    if (passed_dir != nullptr)
        return run_onedir_restarted(status, executable_path, line, passed_dir, false);
    return run_onedir_first_start(status, executable_path, line);
}
