// Placeholder until the extraction directory lands; replaced by its real implementation.
#include "archive/extraction_dir.h"

#include "launcher/messages.h"

int extraction_dir_make(ARCHIVE_STATUS *) {
    report_error("Cannot create temporary directory!\n");
    return -1;
}
void remove_directory_tree(const char *) {}
