/* Preloaded into a packaged application by test_splash.py: after every
 * dlclose of the Tcl or Tk library, appends
 * "PID NAME loaded|unloaded THREADS PYTHON" to the file named by
 * QNZ_TEST_DLCLOSE_LOG, where THREADS counts the process's threads at that
 * moment and PYTHON is what Py_IsInitialized says then (- without Python). */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int count_threads(void) {
    int count = 0;
    DIR *dir = opendir("/proc/self/task");
    if (!dir) return -1;
    struct dirent *e;
    while ((e = readdir(dir)) != NULL)
        if (e->d_name[0] != '.') count++;
    closedir(dir);
    return count;
}

int dlclose(void *handle) {
    int (*real_dlclose)(void *) = (int (*)(void *))dlsym(RTLD_NEXT, "dlclose");
    char name[4096] = "";
    struct link_map *map = NULL;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name)
        snprintf(name, sizeof name, "%s", map->l_name);
    int result = real_dlclose(handle);
    const char *log = getenv("QNZ_TEST_DLCLOSE_LOG");
    if (log && (strstr(name, "libtcl8.6") || strstr(name, "libtk8.6"))) {
        void *again = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
        int (*python_initialized)(void) = (int (*)(void))dlsym(RTLD_DEFAULT, "Py_IsInitialized");
        char python[8] = "-";
        if (python_initialized) snprintf(python, sizeof python, "%d", python_initialized());
        FILE *f = fopen(log, "a");
        if (f) {
            fprintf(f, "%d %s %s %d %s\n", (int)getpid(),
                    strrchr(name, '/') ? strrchr(name, '/') + 1 : name,
                    again ? "loaded" : "unloaded", count_threads(), python);
            fclose(f);
        }
        if (again) real_dlclose(again);
    }
    return result;
}
