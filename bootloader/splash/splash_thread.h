#pragma once
// The splash thread and the status texts sent to it.

#include <atomic>

#include "splash/tcl_types.h"

struct SPLASH_STATUS;

/// Starts the splash thread and waits until it has evaluated its script or
/// given up. Fails, reporting it, when the thread cannot be started; Tcl/Tk
/// are then unloaded and every later splash call does nothing.
int splash_launch(SPLASH_STATUS *splash, const char *executable_path);

/// Queues a copy of text as the status text and returns at once; the
/// caller's text may go as soon as this returns. A null text is dropped, and
/// so is every text while Tcl/Tk are not loaded or once the display is lost.
void splash_show_text(SPLASH_STATUS *splash, const char *text);

/// Stops the splash thread if it runs and unloads Tcl/Tk; null is accepted. From the splash thread
/// itself it only deletes the interpreter. Once the X server connection is lost it neither waits
/// nor unloads: it only leaves Tcl/Tk behind, so that every later splash call does nothing.
void splash_close(SPLASH_STATUS *splash);

/// Ends the splash thread and its interpreter, so that the splash window goes,
/// and waits for that, as splash_close does; but Tcl and Tk stay loaded until
/// splash_close, as the application in this process may use the same Tcl.
/// Not from the splash thread; never at the same time as splash_close.
void splash_stop(SPLASH_STATUS *splash);

/// Set for good when the splash thread's X server connection broke: the
/// thread is then parked inside Tk for good, so nothing waits for it and
/// Tcl/Tk are neither finalized nor unloaded.
extern std::atomic<int> splash_display_lost;

/// Whether the splash thread was created and has not finished yet; false also
/// when Tcl/Tk are not loaded.
bool splash_thread_is_running(const SPLASH_STATUS *splash);

/// The record queued on the splash thread's Tcl event queue.
struct SPLASH_CALL {
    Tcl_Event header;  // procedure splash_call_handler; the link belongs to Tcl
    SPLASH_STATUS *status;
    void (*function)(SPLASH_STATUS *status, void *argument);  // null: only wakes
    void *argument;
};

/// Queues function(status, argument) for the splash thread without waiting.
/// Does nothing unless Tcl/Tk are loaded, nor once the display is lost.
void splash_post_call(SPLASH_STATUS *splash, void (*function)(SPLASH_STATUS *, void *),
                      void *argument);
