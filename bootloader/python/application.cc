// Placeholder until the embedded interpreter lands; replaced by its real implementation.
#include "python/application.h"

#include "launcher/messages.h"

int application_launch(ARCHIVE_STATUS *) {
    report_error("application_launch: not built yet\n");
    return -1;
}

void interpreter_shutdown(ARCHIVE_STATUS *) {}
