#include "archive/archive_file.h"

#include <fcntl.h>
#include <unistd.h>

bool archive_reader_open(const ARCHIVE_STATUS *status, ARCHIVE_READER *reader) {
    if (status->archive_fd >= ARCHIVE_FD_LOWEST) {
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
