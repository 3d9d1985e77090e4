#include "archive/extraction_dir.h"

#include "archive/reader.h"

int extraction_dir_make() { return reader_read(); }
