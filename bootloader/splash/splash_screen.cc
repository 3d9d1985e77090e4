/*
 * Brings the splash screen up in a fixed order, each step using what the previous one left in the
 * record: create, read the resource, stage files, load Tcl/Tk, launch the thread. A failure up to
 * loading releases everything and gives null.
 */
#include "splash/splash_screen.h"

#include "splash/splash_resource.h"
#include "splash/splash_thread.h"
#include "splash/tcltk_binding.h"

SPLASH_STATUS *splash_screen_start(ARCHIVE_STATUS *status, const char *executable_path) {
    SPLASH_STATUS *splash = splash_status_create();
    if (splash == nullptr) return nullptr;
    if (splash_read_resource(splash, status) != 0) {
        // Nothing has been loaded yet, so destroying the record is enough; the later failure also
        // needs splash_close.
        splash_status_destroy(&splash);
        return nullptr;
    }
    if (splash_stage_files(status, splash) != SPLASH_STAGED || splash_load_tcltk(splash) != 0) {
        splash_screen_finish(&splash);
        return nullptr;
    }
    // When the thread cannot be created Tcl/Tk are already unloaded and the
    // record stays: every later splash call then does nothing.
    splash_launch(splash, executable_path);
    return splash;
}

void splash_screen_finish(SPLASH_STATUS **splash) {
    // Closing comes first because it still needs the record that the next call frees.
    splash_close(*splash);
    splash_status_destroy(splash);
}

namespace {

void show_status_text(void *context, const char *text) {
    splash_show_text(static_cast<SPLASH_STATUS *>(context), text);
}

}  // namespace

STATUS_SINK splash_screen_status_sink(SPLASH_STATUS *splash) {
    if (splash == nullptr) return STATUS_SINK{nullptr, nullptr};
    return STATUS_SINK{show_status_text, splash};
}
