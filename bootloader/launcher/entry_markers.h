#pragma once
// The entry's dealings with what a parent bootloader left behind: the
// environment markers, the inherited process name, and the side-load guard.

/// Takes _ZEBPASS2 (and, when it was set, _QNZ_ONEDIR_MODE) out of the
/// environment. Returns a heap copy of _ZEBPASS2, null when unset or empty;
/// *onedir_restarted is set only when _ZEBPASS2 was set and _QNZ_ONEDIR_MODE
/// was exactly "1". An empty _QNZ_ONEDIR_MODE stays in the environment.
char *take_parent_markers(bool *onedir_restarted);

/// Names the calling thread after _QNZ_PROCNAME when set, then removes the
/// variable; reports a name that could not be set.
int apply_inherited_process_name();

/// Lets a side file through only when the executable carries the side-load
/// signature; a refusal is reported (code -1: the executable cannot be opened;
/// code 1: no signature).
int check_side_load_allowed(const char *executable_path, const char *side_archive_path);
