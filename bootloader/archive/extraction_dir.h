#pragma once
// The private directory that a self-extracting run unpacks into.

#include "archive/archive_status.h"

/// 0 when status->extraction_dir exists afterwards; -1 after reporting.
int extraction_dir_make(ARCHIVE_STATUS *status);

/// Creates base/_ZEBXXXXXX (or under the usual temporary directories when base
/// is null) and leaves its path in buffer. 1 or 0.
int temp_dir_create(char *buffer, const char *base);

/// Appends the template to the base in buffer and creates it. 1 or 0.
int temp_dir_try(char *buffer);

/// Deletes path and everything below it as far as it can.
void remove_directory_tree(const char *path);
