#pragma once
// Running the packaged application in the embedded interpreter.

#include "archive/archive_status.h"

/// How a run of the application ended. Each value is also the exit status
/// the process ends with (-1 shows as 255 to a parent).
enum APPLICATION_RESULT : int {
    /// Every entry script ran to its end.
    APPLICATION_COMPLETED = 0,
    /// A script ended with an unhandled exception, which Python has printed.
    APPLICATION_RAISED = 1,
    /// A script ended with an unhandled KeyboardInterrupt (Ctrl-C): the
    /// process ends by SIGINT, as python does, once the interpreter is
    /// finalised (application_end_by_interrupt); 130 if it still lives.
    APPLICATION_INTERRUPTED = 130,
    /// Something could not be loaded, started or run; already reported.
    APPLICATION_FAILED = -1,
};

/// The descriptor of the application's end of the splash channel, or -1 for
/// none; import_modules hands it to Python as SYS_SPLASH_CHANNEL.
extern int application_splash_channel;

/// Loads the interpreter, runs the bootstrap modules, installs the PYZ
/// archives and runs the entry scripts; argv becomes sys.argv.
APPLICATION_RESULT application_launch(ARCHIVE_STATUS *status, int argc, char **argv);

/// Ends the process by SIGINT with its default action, as python ends after
/// an unhandled KeyboardInterrupt, so that a shell or a build tool that
/// runs it in a loop stops too; returns APPLICATION_INTERRUPTED if the
/// signal did not end it.
int application_end_by_interrupt();

/// Flushes Python's standard streams and finalises the interpreter, only when
/// one was loaded and initialised. Safe to call in every case.
void interpreter_shutdown(ARCHIVE_STATUS *status);

/// Sets sys._ZEBPASS to runtime_dir and executes the 'm'/'M' entries in TOC
/// order, reporting a module that fails.
int import_modules(const ARCHIVE_STATUS *status);

/// Appends every 'z' entry's path item to sys.path, in TOC order, stopping at
/// the first failure, which is reported.
int install_pyz_archives(const ARCHIVE_STATUS *status);

/// Appends "archive_path?position" of one PYZ entry to sys.path, reporting a
/// failure.
int install_pyz_entry(const ARCHIVE_STATUS *status, const TOC_ENTRY *entry);

/// Runs the 's' entries in __main__, in TOC order, stopping at the first
/// that raised or could not be run.
APPLICATION_RESULT run_scripts(const ARCHIVE_STATUS *status);
