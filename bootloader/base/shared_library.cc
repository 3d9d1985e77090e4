/*
 * Loads libraries with symbols resolved immediately and visible to later loads.
 */
#include "base/shared_library.h"

#include <dlfcn.h>

void *open_shared_library(const char *path) { return dlopen(path, RTLD_NOW | RTLD_GLOBAL); }

bool close_shared_library(void *handle) { return dlclose(handle) == 0; }
