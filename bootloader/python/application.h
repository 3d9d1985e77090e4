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

/// Sets sys._ZEBPASS to runtime_dir and executes the 'm'/'M' entries in TOC
/// order. 0, or -1 after reporting.
int import_modules(const ARCHIVE_STATUS *status);

/// Appends every 'z' entry's path item to sys.path, in TOC order. 0 or -1.
int install_pyz_archives(const ARCHIVE_STATUS *status);

/// Appends "archive_path?position" of one PYZ entry to sys.path. 0, or a
/// negative value after reporting.
int install_pyz_entry(const ARCHIVE_STATUS *status, const TOC_ENTRY *entry);

/// Runs the 's' entries in __main__, in TOC order. 0 when all ran to their
/// end, 1 after an unhandled exception, -1 when a script could not be run.
int run_scripts(const ARCHIVE_STATUS *status);
