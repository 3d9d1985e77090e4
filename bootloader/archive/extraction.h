#pragma once
// Turning one TOC entry into bytes in memory or a file or link under
// extraction_dir.

#include <cstdio>

#include "archive/archive_status.h"
#include "archive/entry_data.h"

/// What an existing target file means, read from QUENZA_STRICT_UNPACK_MODE
/// when the first one is met and kept for the rest of the process.
enum STRICT_UNPACK_MODE {
    STRICT_UNPACK_UNREAD,  // no existing target met yet
    STRICT_UNPACK_WARN,    // warn and overwrite (unset, or "0")
    STRICT_UNPACK_REFUSE,  // refuse the entry (any other value)
};
extern STRICT_UNPACK_MODE strict_unpack_mode;

/// New heap buffer of the entry's uncompressed_length bytes (not null even for
/// 0 bytes), or null after reporting. The caller frees it.
unsigned char *archive_read_entry(const ARCHIVE_STATUS *status, const TOC_ENTRY *entry);

/// Writes the entry under status->extraction_dir under its own name (what
/// archive_extract_as does with the entry's name), reporting a failure.
int archive_extract_entry(const ARCHIVE_STATUS *status, const TOC_ENTRY *entry);

/// Writes the entry under status->extraction_dir as target_name, a relative
/// path checked as an entry name would be, which every message names instead
/// of the entry's own name; reports a failure.
int archive_extract_as(const ARCHIVE_STATUS *status, const TOC_ENTRY *entry,
                       const char *target_name);

/// An entry's data inflated ahead (by the unpacking pool) and how that went.
struct INFLATED_DATA {
    const unsigned char *data;  // uncompressed_length bytes when result is ENTRY_DATA_OK
    ENTRY_DATA_RESULT result;
};

/// archive_extract_entry for a 'Z', 'b' or 'x' entry whose data was inflated
/// ahead: the same checks, target and messages, a failed inflation reported
/// as if it had happened here.
int extract_inflated_entry(const ARCHIVE_STATUS *status, const TOC_ENTRY *entry,
                           const INFLATED_DATA *inflated);

/// Writes an entry's data into target_fd, a file opened for it; what
/// entry_data_to_file does, done another way (in chunks, say).
struct ENTRY_WRITER {
    ENTRY_DATA_RESULT (*write)(void *context, const TOC_ENTRY *entry, int target_fd);
    void *context;
};

/// archive_extract_entry for a 'Z', 'b' or 'x' entry whose data writer
/// writes: the same checks, target, mode and messages.
int extract_entry_with(const ARCHIVE_STATUS *status, const TOC_ENTRY *entry,
                       const ENTRY_WRITER *writer);

/// What link_written_entry came to.
enum LINK_RESULT {
    LINK_DONE,      // the file stands under its name
    LINK_FAILED,    // it stands, but closing it failed (reported)
    LINK_NOT_MADE,  // nothing changed: write the entry the ordinary way
};

/// Puts written_fd, an unnamed file holding the inflated data of a 'Z', 'b'
/// or 'x' entry with its mode, in place under the entry's name, making the
/// directories on the way; closes written_fd. Reports only a failed close:
/// anything else (a name refused, a link on the way, an existing target, no
/// /proc) leaves it to extract_inflated_entry, which reports it as it would.
LINK_RESULT link_written_entry(const ARCHIVE_STATUS *status, const TOC_ENTRY *entry,
                               int written_fd);

/// Creates the symbolic link of an 'n' entry at target_name under
/// extraction_dir. Only a failure to read the entry's data is reported here;
/// the caller names the link.
int extract_symlink_entry(const ARCHIVE_STATUS *status, const TOC_ENTRY *entry,
                          const char *target_name);

/// Where entries are written: a descriptor of the directory that every file
/// is made relative to, so that no name on the way there is looked up again,
/// and its path, which messages name and which bounds the length of what is
/// made below it.
struct TARGET_DIR {
    int fd;
    const char *path;
    bool owned;  // fd was opened for this TARGET_DIR; target_dir_close closes it
};

/// The extraction directory of status as a TARGET_DIR: the descriptor the
/// record holds, or for a directory the record knows by path alone, one
/// opened now. False (errno set) when it cannot be opened.
bool target_dir_open(const ARCHIVE_STATUS *status, TARGET_DIR *target);

/// Closes the descriptor of target if target_dir_open opened it.
void target_dir_close(TARGET_DIR *target);

/// Creates the missing leading directories of relative_path under base (mode
/// 0700) with mkdirat, opening each without following links. A new
/// descriptor of the directory that is to hold the last component, which
/// *last_component points to; -1 when one cannot be made (errno from mkdirat),
/// when a link stands among them (errno ELOOP) or when the path does not fit.
int make_parent_dirs(TARGET_DIR base, const char *relative_path, const char **last_component);

/// Opens base/relative_path for writing ("wb"), applying the existing-target
/// rule; null on failure.
FILE *open_target_file(TARGET_DIR base, const char *relative_path);

/// Copies the regular file source to base/relative_path with mode 0700;
/// false, printing nothing, when it is not a regular file or a step failed.
bool copy_file_into(const char *source, TARGET_DIR base, const char *relative_path);

/// Whether the bytes the entry's extraction reads lie inside the archive and
/// its declared length is one its stream can reach (what archive_extract_entry
/// checks before allocating or writing anything).
bool entry_data_lies_in_archive(const ARCHIVE_STATUS *status, const TOC_ENTRY *entry);

/// The file offset of the entry's data.
uint64_t entry_data_position(const ARCHIVE_STATUS *status, const TOC_ENTRY *entry);
