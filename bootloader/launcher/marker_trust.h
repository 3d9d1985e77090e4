#pragma once
// Whether the markers a process found in its environment were left by this
// executable's own earlier self (a onedir restart) or by its own parent (a
// one-file child), and not preset by whoever else controls the environment,
// who could otherwise make any start load code from a directory of theirs.
//
// A onedir first start sets _QNZ_PASS_PID to its own pid: the restart keeps
// the pid, and its passed directory must be this archive's home_dir. A start
// that runs from the extraction cache restarts itself the same way, passing
// _QNZ_CACHE_FD, the descriptor of the locked cache directory: the restart is
// trusted only when the passed directory is the cache entry this archive would
// use anyway, checked again here (see extraction_cache_resume). A
// one-file parent sets _QNZ_PASS_PID to its own pid and _QNZ_PASS_KEY to a
// random secret of this run, which it also writes into a file inside the
// extraction directory it made (0700, owned by the effective user). The child
// checks that its parent set them, that the directory is a real directory
// owned by its effective user and closed to everybody else, and that the file
// inside holds the same secret: only a process of this user that could write
// into that very directory can have set them. No marker is trusted in a
// process started with AT_SECURE (set-id bits or file capabilities).

/// The credentials that came with the markers, taken out of the environment.
struct PASS_CREDENTIALS {
    char pid[24];       // empty when unset or too long
    char key[33];       // 32 hexadecimal digits; empty when unset or malformed
    int cache_lock_fd;  // _QNZ_CACHE_FD; -1 when unset or not a plain number
};

/// Reads _QNZ_PASS_PID, _QNZ_PASS_KEY and _QNZ_CACHE_FD into credentials and
/// removes them.
void take_pass_credentials(PASS_CREDENTIALS *credentials);

/// What the markers may be taken for.
enum MARKER_TRUST : int {
    /// Set by this very process before its onedir restart.
    MARKERS_FROM_RESTART,
    /// Set by this very process before it restarted to run from the
    /// extraction cache.
    MARKERS_FROM_CACHE_RESTART,
    /// Set by the one-file parent that unpacked passed_dir.
    MARKERS_FROM_PARENT,
    /// Anybody else's; reported, naming the check that failed.
    MARKERS_REFUSED,
};

/// Decides about the markers _ZEBPASS2=passed_dir and _QNZ_ONEDIR_MODE
/// (onedir_mode: it was "1"). From a parent, the key file is removed once it
/// has been checked: the application does not see it. cache_entry_checked:
/// passed_dir was found to be this archive's complete extraction cache entry,
/// the directory credentials->cache_lock_fd is open on. one_file: the
/// archive needs extraction. Markers are trusted only for the run mode the
/// archive itself calls for: a onedir restart for an archive that needs no
/// extraction, a one-file child or a cache restart for one that does.
MARKER_TRUST marker_trust_check(const char *passed_dir, bool onedir_mode,
                                const PASS_CREDENTIALS *credentials, const char *home_dir,
                                bool cache_entry_checked, bool at_secure, bool one_file);

/// Whether the process was started with AT_SECURE set.
bool started_secure();

/// For a onedir restart, or one from the extraction cache: sets _QNZ_PASS_PID
/// to this process's id.
int pass_credentials_for_restart();

/// For a one-file child: writes a fresh secret into the key file inside
/// directory and sets _QNZ_PASS_PID and _QNZ_PASS_KEY; reports a failure.
int pass_credentials_for_child(const char *directory);
