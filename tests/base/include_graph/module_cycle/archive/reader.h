#pragma once
// Each of two modules calls the other: no file includes itself again, but
// reader.cc and extraction_dir.cc each include the other's header.
int reader_read();
