#pragma once
// Finding the cookie, loading the TOC, attaching an archive and looking up its
// entries and options.

#include <cstdint>
#include <cstdio>

#include "archive/archive_status.h"

/// Offset of the last occurrence of the pattern in the stream; 0 when there is
/// none (an occurrence at offset 0 counts as none) or on any error.
uint64_t find_last_pattern(FILE *stream, const unsigned char *pattern, std::size_t length);

/// Reads the cookie and TOC of status->archive_path. A file that cannot be
/// opened or has no cookie fails silently (it is not an archive, and the
/// caller may try another); every other failure is reported.
int archive_load_toc(ARCHIVE_STATUS *status);

/// Copies the paths, loads the TOC and derives needs_extraction, home_dir and
/// runtime_dir; -1 when no sound archive could be attached (only a
/// malformed one is reported, so that the caller can try another path).
int archive_attach(ARCHIVE_STATUS *status, const char *archive_path, const char *executable_path);

/// The entry after the given one; does not check the end.
const TOC_ENTRY *archive_next_entry(const ARCHIVE_STATUS *status, const TOC_ENTRY *entry);

/// The value of the first 'o' entry whose name starts with key (see the
/// separator rule in reader.cc); null when none does.
const char *archive_option_value(const ARCHIVE_STATUS *status, const char *key);

/// The first entry of any type whose name equals name; null when none does.
const TOC_ENTRY *archive_entry_by_name(const ARCHIVE_STATUS *status, const char *name);

/// The first entry of the TOC, for walks: for (e = archive_first_entry(s);
/// archive_entry_in_toc(s, e); e = archive_next_entry(s, e)).
const TOC_ENTRY *archive_first_entry(const ARCHIVE_STATUS *status);
/// Whether entry lies inside the TOC.
bool archive_entry_in_toc(const ARCHIVE_STATUS *status, const TOC_ENTRY *entry);
