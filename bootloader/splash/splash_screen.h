#pragma once
// The splash screen as the run modes use it: set up before unpacking or before
// the interpreter runs, closed when the application has ended.

#include "archive/archive_status.h"
#include "base/status_sink.h"

struct SPLASH_STATUS;

/// Creates, reads, stages, loads and launches the archive's splash screen.
/// The handle, or null when there is no splash screen (no resource, or any
/// failure on the way, already reported). Never stops the application.
SPLASH_STATUS *splash_screen_start(ARCHIVE_STATUS *status, const char *executable_path);

/// splash_close and then splash_status_destroy; *splash becomes null. A null
/// handle is accepted.
void splash_screen_finish(SPLASH_STATUS **splash);

/// A sink that shows each text it is sent as the splash screen's status text;
/// with a null splash it drops them. Valid while the record lives.
STATUS_SINK splash_screen_status_sink(SPLASH_STATUS *splash);
