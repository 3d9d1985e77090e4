#include "archive/reader.h"

#include "archive/extraction_dir.h"

int reader_read() { return extraction_dir_make(); }
