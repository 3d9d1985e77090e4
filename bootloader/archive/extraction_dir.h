#pragma once
// The private directory that a self-extracting run unpacks into.

#include "archive/archive_status.h"

// extraction_dir_ready is written only here, so that a record never claims a
// directory it does not have.

/// Makes sure status->extraction_dir names a fresh private directory, creating
/// one unless it is ready already; reports a failure.
int extraction_dir_make(ARCHIVE_STATUS *status);

/// Takes path, which exists already, as the record's extraction and run
/// directory: the one a parent process unpacked into, or the main archive's
/// for a dependency archive. False when path does not fit.
bool extraction_dir_use(ARCHIVE_STATUS *status, const char *path);

/// Leaves the record without an extraction directory, as a newly attached
/// archive is.
void extraction_dir_forget(ARCHIVE_STATUS *status);

/// Creates base/_ZEBXXXXXX (or under the usual temporary directories when base
/// is null) and leaves its path in buffer; false when no candidate worked.
bool temp_dir_create(char *buffer, const char *base);

/// Appends the template to the base in buffer and creates it; false when the
/// result would not fit or mkdtemp failed.
bool temp_dir_try(char *buffer);

/// Deletes path and everything below it as far as it can.
void remove_directory_tree(const char *path);
