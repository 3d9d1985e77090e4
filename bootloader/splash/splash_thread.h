#pragma once
// The splash thread and the status texts sent to it.

#include "archive/archive_status.h"

struct SPLASH_STATUS;

/// Starts the splash thread and waits until it has evaluated its script or
/// given up. 0, or -1 when the thread cannot be started.
int splash_launch(SPLASH_STATUS *splash, const char *executable_path);

/// Queues the entry's name as the status text and returns 0 at once.
int splash_show_text(SPLASH_STATUS *splash, const TOC_ENTRY *entry);

/// Stops the splash thread if it runs and unloads Tcl/Tk. Always 0; null is
/// accepted.
int splash_close(SPLASH_STATUS *splash);
