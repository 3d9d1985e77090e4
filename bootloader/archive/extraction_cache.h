#pragma once
// The opt-in extraction cache: an application packed with --onefile-cache
// is unpacked once per user into $XDG_CACHE_HOME/quenza/apps/NAME-DIGEST (or
// ~/.cache/quenza/apps/...) and later starts run straight from there.
//
// Every level the cache does not create must belong to the user and be
// closed to others (the cache root and quenza/, which the packer's build
// cache shares, only to others' writes). A first start unpacks into a sibling ".NAME-DIGEST.XXXXXX"
// under an exclusive lock, writes the stamp last and renames the whole
// directory into place, so that no start ever uses a half-filled one; a
// start that loses that rename to a concurrent one uses the winner's. Every
// start holds a shared lock on the directory it runs from while it runs,
// which is how the removal of older entries of the same name (after a new
// one is published) and of abandoned temporary ones tells what is in use.
//
// A warm start also checks that every file the archive unpacks is there with
// its type and size (cache_entry_check.h); a damaged entry is unpacked again
// and published the same way, beside the damaged one, which goes once no
// start holds it. The files are written durably before the stamp, and the
// stamp before the rename, so that a crash never leaves a stamped entry
// without its files.

#include "archive/archive_status.h"
#include "base/status_sink.h"

/// What extraction_cache_take came to.
enum CACHE_USE {
    CACHE_NOT_WANTED,  // the archive does not ask for the cache
    CACHE_REFUSED,     // reported: unpack into the run's own directory instead
    CACHE_READY,       // extraction_dir names the cache directory, complete
    CACHE_FAILED,      // unpacking into the cache failed (reported)
};

/// The name of the stamp written last into a complete cache directory.
constexpr char CACHE_STAMP_NAME[] = ".quenza-cache-stamp";

/// Finds or makes the cache directory of the archive's application (named
/// after the executable) and, when it is ready, makes it the record's
/// extraction and run directory; unpacks into it first when needed, sending
/// progress as unpack_required_entries does. The record is left as it was
/// unless the result is CACHE_READY or CACHE_FAILED.
CACHE_USE extraction_cache_take(ARCHIVE_STATUS *status, const STATUS_SINK *progress);

/// Hands the lock of the cache directory taken by extraction_cache_take
/// across an exec of this process: the descriptor stays open through it and
/// ENV_CACHE_LOCK_FD names it. -1 (reported) when there is none or the
/// variable cannot be set.
int extraction_cache_hand_over();

/// In a process restarted by one that took its cache directory: whether
/// passed_dir is this archive's cache entry, found through the same checked
/// levels, private, complete, and the directory lock_fd is open on. Then the
/// descriptor's shared lock is kept for the rest of the process (closed again
/// on exec, so the application's own programs do not hold it) and passed_dir
/// becomes the record's extraction and run directory. Reports nothing: a
/// false answer refuses the markers, which is reported.
bool extraction_cache_resume(ARCHIVE_STATUS *status, const char *passed_dir, int lock_fd);

/// When path is an entry of the cache (directly in its base directory),
/// reports that the entry may be damaged and how to clear it: for a failure
/// to load from it that the check of its files could not foresee.
void extraction_cache_suggest_clear(const char *path);

/// The cache's base directory, $XDG_CACHE_HOME/quenza/apps or
/// $HOME/.cache/quenza/apps,
/// into buffer (4096 bytes); false when neither variable gives an absolute
/// path or it does not fit.
bool extraction_cache_base(char *buffer);
