#pragma once
// Running the packaged application in the embedded interpreter.

#include "archive/archive_status.h"

/// Loads the interpreter, runs the bootstrap modules, installs the PYZ
/// archives and runs the entry scripts. 0 when every script ran to its end,
/// 1 after an unhandled exception, -1 on any other failure.
int application_launch(ARCHIVE_STATUS *status);

/// Flushes Python's standard streams and finalises the interpreter, only when
/// one was loaded and initialised. Safe to call in every case.
void interpreter_shutdown(ARCHIVE_STATUS *status);
