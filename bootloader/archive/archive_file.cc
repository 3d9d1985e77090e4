/*
 * Keeps one descriptor on the archive in the status record and lends it to readers, or opens the
 * path anew when none is kept. Closing a reader closes just a descriptor it owns; a lent one stays
 * open until it is forgotten, so readers must be finished by then.
 */
#include "archive/archive_file.h"

#include <fcntl.h>
#include <unistd.h>

namespace {
/// Descriptors 0 to 2 are never kept, so that 0 can mean "none" in a
/// zero-filled record.
constexpr int LOWEST_KEPT = 3;
}  // namespace

void archive_file_keep(ARCHIVE_STATUS *status, int fd) {
    archive_file_forget(status);
    int kept = fcntl(fd, F_DUPFD_CLOEXEC, LOWEST_KEPT);
    status->archive_fd = kept >= LOWEST_KEPT ? kept : 0;
}

void archive_file_forget(ARCHIVE_STATUS *status) {
    if (status->archive_fd >= LOWEST_KEPT) close(status->archive_fd);
    status->archive_fd = 0;
}

bool archive_reader_open(const ARCHIVE_STATUS *status, ARCHIVE_READER *reader) {
    if (status->archive_fd >= LOWEST_KEPT) {
        *reader = {status->archive_fd, false};
        return true;
    }
    int fd = open(status->archive_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    *reader = {fd, true};
    return fd >= 0;
}

void archive_reader_close(ARCHIVE_READER *reader) {
    if (reader->owned && reader->fd >= 0) close(reader->fd);
    *reader = {-1, false};
}
