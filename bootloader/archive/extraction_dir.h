#pragma once
// The private directory that a self-extracting run unpacks into.

#include "archive/archive_status.h"
#include "base/private_dir.h"
#include "base/trusted_dir.h"

// extraction_dir_ready is set only here, so that a record never claims a
// directory it does not have; the record itself clears it
// (archive_status_forget_extraction_dir).

/// Makes sure status->extraction_dir names a fresh private directory, creating
/// one unless it is ready already; reports a failure, naming every base tried
/// and why it failed, and warns of a base refused as unsafe.
int extraction_dir_make(ARCHIVE_STATUS *status);

/// Takes path, which exists already, as the record's extraction and run
/// directory: the one a parent process unpacked into. False when path does
/// not fit.
bool extraction_dir_use(ARCHIVE_STATUS *status, const char *path);

/// Takes path as extraction_dir_use does, once it has been checked as the
/// directory a parent process of this user made: owned by this user, open to
/// no one else, and reached only through directories that no other user can
/// change (see trusted_dir_open), so that every file later opened under its
/// name is one this user wrote. Reports a refusal.
int extraction_dir_adopt(ARCHIVE_STATUS *status, const char *path);

/// Gives a dependency archive's record the main record's extraction
/// directory, its path and a borrowed descriptor. False when it does not fit.
bool extraction_dir_share(ARCHIVE_STATUS *dependency, const ARCHIVE_STATUS *main_status);

/// Removes the extraction directory this record made, at made_path (the
/// record may name another directory by now, as an extraction cache's), with
/// everything in it, then closes its descriptors (the lock goes last). Does
/// nothing when the record made none.
void extraction_dir_remove(ARCHIVE_STATUS *status, const char *made_path);

/// Up to one failure per candidate base of one temp_dir_create.
constexpr int TEMP_DIR_CANDIDATES = 7;
struct TEMP_DIR_FAILURES {
    int count;
    const char *candidates[TEMP_DIR_CANDIDATES];  // as given
    DIR_REFUSAL refusals[TEMP_DIR_CANDIDATES];
};

/// Creates base/_ZEBXXXXXX (or under the usual temporary directories when base
/// is null), leaving its absolute path in buffer and its descriptors in made;
/// false when no candidate worked. Each failed candidate is added to failures.
bool temp_dir_create(char *buffer, const char *base, PRIVATE_DIR *made,
                     TEMP_DIR_FAILURES *failures);

/// Checks the base in buffer (trusted_dir_open) and creates a new extraction
/// directory there; buffer then holds its absolute path, and the base is
/// kept open for extraction_dirs_sweep. False, with refusal filled and
/// buffer unchanged, when the base is refused, the result would not fit or
/// creation failed.
bool temp_dir_try(char *buffer, PRIVATE_DIR *made, DIR_REFUSAL *refusal);

/// Stale extraction directories examined per sweep at most: a base crowded
/// with them costs each start a bounded amount, and later starts go on.
constexpr std::size_t SWEEP_LIMIT = 256;

/// Removes the stale extraction directories of this user (left by runs that
/// are gone) in the base where this process last made one, at most
/// SWEEP_LIMIT examined, and lets go of the base. The one-file parent does
/// it while it waits for its child, so that a crowded base costs the
/// application's start nothing. The number removed; 0 when no base is kept.
std::size_t extraction_dirs_sweep();

/// Lets go of the base without a sweep: a onedir process runs the
/// application itself and has no idle time to sweep in; the next one-file
/// start of the base sweeps it.
void extraction_dirs_sweep_drop();

/// Deletes path and everything below it as far as it can; a link is left.
void remove_directory_tree(const char *path);
