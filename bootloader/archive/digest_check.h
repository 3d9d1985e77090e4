#pragma once
// The check a start makes with QUENZA_VERIFY=1: every entry against the
// SHA-256 digest the packer recorded in the digest entry, before any file is
// unpacked or any code runs, so that a damaged executable stops with a
// message instead of running damaged code.

#include "archive/archive_status.h"

/// Checks every entry before the digest entry against its digest: 0 when all
/// match or the archive records no digests, -1 after reporting the first
/// entry that does not match (or a digest entry of the wrong size).
int archive_verify_digests(const ARCHIVE_STATUS *status);
