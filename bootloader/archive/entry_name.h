#pragma once
// Guards that keep what an archive names inside the extraction directory:
// entry names and dependency file names come from files that may have been
// altered, and earlier link entries may already stand on the way.

/// Whether name is a relative path that cannot climb out of the directory it
/// is joined to: non-empty, not starting with '/', and without a ".."
/// component.
bool entry_name_is_safe(const char *name);

/// Whether no existing leading component of relative_path under base (every
/// component but the last) is a symbolic link. The last
/// component is left to the opener (O_NOFOLLOW). A path too long to examine
/// counts as clear: it cannot be created either.
bool entry_path_avoids_links(const char *base, const char *relative_path);

/// entry_name_is_safe, reporting a refusal naming shown_name.
int entry_name_check(const char *name, const char *shown_name);

/// entry_path_avoids_links, reporting a refusal naming shown_name.
int entry_links_check(const char *base, const char *name, const char *shown_name);

/// Both checks for writing name under base, reporting the first refusal.
int entry_target_check(const char *base, const char *name, const char *shown_name);
