#pragma once
// The dynamic loader, as every subsystem uses it.

/// dlopen(path, RTLD_NOW | RTLD_GLOBAL); the handle or null (see dlerror).
void *open_shared_library(const char *path);

/// dlclose(handle); false when the loader refused (see dlerror).
bool close_shared_library(void *handle);
