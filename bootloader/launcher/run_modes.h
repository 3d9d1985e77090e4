#pragma once
// The second half of main: which of the four situations this process is in,
// and that situation's steps.

#include "archive/archive_status.h"

/// Runs the situation and returns the process's exit status. argc and argv are
/// the command line, handed unchanged to a restart, a child or the
/// application; passed_dir is the value _ZEBPASS2 had at start (null when
/// unset or empty); onedir_restarted is set when _QNZ_ONEDIR_MODE was exactly
/// "1".
int launcher_run_modes(ARCHIVE_STATUS *status, const char *executable_path, int argc, char **argv,
                       const char *passed_dir, bool onedir_restarted);
