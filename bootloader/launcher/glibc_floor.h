#pragma once
// The oldest glibc the packed files run with, as the packer recorded it in the
// archive: a start on an older system stops with one line naming both
// versions, before anything loads a packed library (whose loader would only
// say that some GLIBC_ symbol version is missing).

#include "archive/archive_status.h"

/// Whether a system whose glibc calls itself system_version ("2.36", or a
/// development snapshot's "2.42.9000") satisfies floor ("2.43"), compared
/// number by number (2.9 is older than 2.10). A floor that is not exactly
/// digits.digits, or a system version that does not start so, sets no floor.
bool glibc_floor_met(const char *floor, const char *system_version);

/// Stops a start whose archive records (OPTION_GLIBC_FLOOR) a glibc newer
/// than this system's: reports it in one line and returns -1; 0 otherwise,
/// an archive without the option or with a malformed value too.
int glibc_floor_check(const ARCHIVE_STATUS *status);
