#pragma once
// While a self-extracting parent unpacks, a termination request (SIGTERM,
// SIGINT, SIGHUP) removes the extraction directory before it ends the process
// by the same signal, so that an interrupted start leaves nothing behind.

#include "archive/archive_status.h"

/// Installs the removing handlers for the directory status made (none when
/// it made none) and blocks the three signals in the calling thread, which
/// the handlers run on, until unpack_guard_listen.
void unpack_guard_begin(const ARCHIVE_STATUS *status);

/// Lets the calling thread receive the three signals again; one that came
/// meanwhile is handled now.
void unpack_guard_listen();

/// From now on the handlers only end the process: a child is about to run
/// from the directory. The relays of spawn_and_wait_child then replace them.
void unpack_guard_disarm();

/// Puts the dispositions from before unpack_guard_begin back.
void unpack_guard_end();
