// Placeholder until the run modes land; replaced by their real implementation.
#include "launcher/run_modes.h"

int launcher_run_modes(ARCHIVE_STATUS *, const char *, const char *, int) { return 0; }
