#include "archive/archive_status.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/messages.h"

// The fourth byte is left zero here and written at run time: a search for
// either signature must never find this program's own bytes.
const unsigned char signature_template[8] = {'Z', 'E', 'B', 0x00, 0x0B, 0x0A, 0x0B, 0x0E};

void signature_make(unsigned char destination[8], unsigned char fourth_byte) {
    std::memcpy(destination, signature_template, 8);
    // The barrier and the volatile store keep the compiler from merging the
    // copy and the fourth byte into one constant holding the whole signature.
    asm volatile("" : : "r"(destination) : "memory");
    volatile unsigned char *slot = destination + 3;
    *slot = fourth_byte;
    asm volatile("" : : "r"(destination) : "memory");
}

ARCHIVE_STATUS *archive_status_create() {
    auto *status = static_cast<ARCHIVE_STATUS *>(std::calloc(1, sizeof(ARCHIVE_STATUS)));
    if (status == nullptr) {
        report_system_error("calloc", "Cannot allocate memory for ARCHIVE_STATUS\n");
        return nullptr;
    }
    status->extraction_handles = NO_PRIVATE_DIR;
    status->extraction_dir_fd = -1;
    return status;
}

void archive_status_keep_file(ARCHIVE_STATUS *status, int fd) {
    archive_status_forget_file(status);
    int kept = fcntl(fd, F_DUPFD_CLOEXEC, ARCHIVE_FD_LOWEST);
    status->archive_fd = kept >= ARCHIVE_FD_LOWEST ? kept : 0;
}

void archive_status_forget_file(ARCHIVE_STATUS *status) {
    if (status->archive_fd >= ARCHIVE_FD_LOWEST) close(status->archive_fd);
    status->archive_fd = 0;
}

void archive_status_forget_extraction_dir(ARCHIVE_STATUS *status) {
    status->extraction_dir_ready = false;
}

void archive_status_destroy(ARCHIVE_STATUS *status) {
    if (status == nullptr) return;
    archive_status_forget_file(status);
    std::free(status->toc);
    std::free(status);
}
