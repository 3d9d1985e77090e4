// Placeholder until bulk unpacking lands; replaced by its real implementation.
#include "archive/bulk_extraction.h"

#include "launcher/messages.h"

int unpack_required_entries(ARCHIVE_STATUS *, SPLASH_STATUS *) {
    report_error("unpack_required_entries: not built yet\n");
    return -1;
}
