/*
 * Turns the library paths recorded in a SPLASH_STATUS into open handles and a filled tcltk table.
 * The order is fixed: staged dependencies, then Tcl, then Tk, then the look-up of functions by
 * name, and tcltk_loaded becomes true only after all of it succeeded. The requirements are one
 * block of NUL-terminated names, walked twice by the same helper, first to size the handle array
 * and then to fill it, so both passes must select the same names.
 */
#include "splash/tcltk_binding.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "base/messages.h"
#include "base/paths.h"
#include "base/shared_library.h"

TCLTK_FUNCTIONS tcltk;

namespace {

/// Looks name up in handle into slot; -1, reported, when it is missing.
template <typename Function>
int bind(void *handle, const char *name, Function *slot) {
    void *address = dlsym(handle, name);
    if (address == nullptr) {
        report_error("Cannot dlsym for %s\n", name);
        return -1;
    }
    *slot = reinterpret_cast<Function>(address);
    return 0;
}

}  // namespace

// After a failure the slots before the missing name stay filled, so a non-null pointer in the
// table does not show that the binding succeeded; tcltk_loaded does.
int splash_bind_functions(void *tcl, void *tk) {
    TCLTK_FUNCTIONS &f = tcltk;
    // The first one missing ends the binding: the rest are not looked up.
    if (bind(tcl, "Tcl_Init", &f.Tcl_Init) != 0 ||
        bind(tcl, "Tcl_CreateInterp", &f.Tcl_CreateInterp) != 0 ||
        bind(tcl, "Tcl_FindExecutable", &f.Tcl_FindExecutable) != 0 ||
        bind(tcl, "Tcl_DoOneEvent", &f.Tcl_DoOneEvent) != 0 ||
        bind(tcl, "Tcl_Finalize", &f.Tcl_Finalize) != 0 ||
        bind(tcl, "Tcl_FinalizeThread", &f.Tcl_FinalizeThread) != 0 ||
        bind(tcl, "Tcl_DeleteInterp", &f.Tcl_DeleteInterp) != 0 ||
        bind(tcl, "Tcl_CreateThread", &f.Tcl_CreateThread) != 0 ||
        bind(tcl, "Tcl_GetCurrentThread", &f.Tcl_GetCurrentThread) != 0 ||
        bind(tcl, "Tcl_MutexLock", &f.Tcl_MutexLock) != 0 ||
        bind(tcl, "Tcl_MutexUnlock", &f.Tcl_MutexUnlock) != 0 ||
        bind(tcl, "Tcl_ConditionFinalize", &f.Tcl_ConditionFinalize) != 0 ||
        bind(tcl, "Tcl_ConditionNotify", &f.Tcl_ConditionNotify) != 0 ||
        bind(tcl, "Tcl_ConditionWait", &f.Tcl_ConditionWait) != 0 ||
        bind(tcl, "Tcl_ThreadQueueEvent", &f.Tcl_ThreadQueueEvent) != 0 ||
        bind(tcl, "Tcl_ThreadAlert", &f.Tcl_ThreadAlert) != 0 ||
        bind(tcl, "Tcl_GetVar2", &f.Tcl_GetVar2) != 0 ||
        bind(tcl, "Tcl_SetVar2", &f.Tcl_SetVar2) != 0 ||
        bind(tcl, "Tcl_CreateObjCommand", &f.Tcl_CreateObjCommand) != 0 ||
        bind(tcl, "Tcl_GetString", &f.Tcl_GetString) != 0 ||
        bind(tcl, "Tcl_NewStringObj", &f.Tcl_NewStringObj) != 0 ||
        bind(tcl, "Tcl_NewByteArrayObj", &f.Tcl_NewByteArrayObj) != 0 ||
        bind(tcl, "Tcl_SetVar2Ex", &f.Tcl_SetVar2Ex) != 0 ||
        bind(tcl, "Tcl_GetObjResult", &f.Tcl_GetObjResult) != 0 ||
        bind(tcl, "Tcl_EvalFile", &f.Tcl_EvalFile) != 0 ||
        bind(tcl, "Tcl_EvalEx", &f.Tcl_EvalEx) != 0 ||
        bind(tcl, "Tcl_EvalObjv", &f.Tcl_EvalObjv) != 0 ||
        bind(tcl, "Tcl_Alloc", &f.Tcl_Alloc) != 0 || bind(tcl, "Tcl_Free", &f.Tcl_Free) != 0 ||
        bind(tk, "Tk_Init", &f.Tk_Init) != 0 ||
        bind(tk, "Tk_GetNumMainWindows", &f.Tk_GetNumMainWindows) != 0)
        return -1;
    // Looked up without bind, so that a Tcl lacking it neither fails the load nor prints an error.
    // Test the slot for null before calling through it.
    f.Tcl_JoinThread = reinterpret_cast<int (*)(Tcl_ThreadId, int *)>(dlsym(tcl, "Tcl_JoinThread"));
    return 0;
}

namespace {

// Calls visit(name) for each requirement of the top level that is neither
// the Tcl nor the Tk library, in list order.
template <typename Visit>
void for_each_dependency(const SPLASH_STATUS *splash, Visit visit) {
    char tcl_name[QNZ_PATH_MAX], tk_name[QNZ_PATH_MAX];
    // Without both file names the Tcl and Tk entries could not be told from the other
    // requirements, so nothing is visited when either is unavailable.
    if (splash->requirements == nullptr || splash->requirements_length <= 0 ||
        !base_of(tcl_name, splash->tcl_library_path) || !base_of(tk_name, splash->tk_library_path))
        return;
    std::size_t length = static_cast<std::size_t>(splash->requirements_length);
    for (std::size_t position = 0; position < length;) {
        const char *name = splash->requirements + position;
        // The search stops at the end of the block. With 10 bytes in all and position 6, a result
        // of 4 means that no NUL was found, and strchr and strcmp must not run on such a name.
        std::size_t name_length = strnlen(name, length - position);
        if (name_length == length - position) return;  // unterminated: staging refused it
        if (name_length > 0 && strchr(name, '/') == nullptr && strcmp(name, tcl_name) != 0 &&
            strcmp(name, tk_name) != 0)
            visit(name);
        // Steps over the name and its NUL: "libz.so.1" at position 0 has 9 characters, so the next
        // name starts at 10. An empty name still advances by one, so the loop ends.
        position += name_length + 1;
    }
}

}  // namespace

void splash_open_dependencies(SPLASH_STATUS *splash) {
    // Releases the handles of an earlier call before the array is replaced. The record's count and
    // array pointer must therefore be initialised before the first call.
    splash_close_dependencies(splash);
    char directory[QNZ_PATH_MAX];
    if (!dir_of(directory, splash->tcl_library_path)) return;
    int32_t count = 0;
    for_each_dependency(splash, [&count](const char *) { ++count; });
    if (count == 0) return;
    // Without room for the handles Tk may still find the system's libraries.
    splash->dependency_handles =
        static_cast<void **>(calloc(static_cast<std::size_t>(count), sizeof(void *)));
    if (splash->dependency_handles == nullptr) return;
    // Set only once the array exists, so that closing never indexes a null array.
    splash->dependency_count = count;
    int32_t index = 0;
    for_each_dependency(splash, [&](const char *name) {
        char path[QNZ_PATH_MAX];
        if (compose_path(path, directory, name))
            splash->dependency_handles[index] = open_shared_library(path);
        // Advances even when the path could not be composed or the library did not open; that slot
        // stays null and is skipped on closing.
        ++index;
    });
}

void splash_close_dependencies(SPLASH_STATUS *splash) {
    // The test reads the index before the decrement: a count of 3 visits 2, 1, 0, and a count of 0
    // visits nothing.
    for (int32_t index = splash->dependency_count; index-- > 0;)
        if (splash->dependency_handles[index] != nullptr)
            close_shared_library(splash->dependency_handles[index]);
    free(splash->dependency_handles);
    // With the pointer null and the count zero, a repeated close has no effect.
    splash->dependency_handles = nullptr;
    splash->dependency_count = 0;
}

int splash_load_tcltk(SPLASH_STATUS *splash) {
    // Cleared first, so that both early returns below leave the flag false.
    splash->tcltk_loaded = false;
    splash_open_dependencies(splash);
    splash->tcl_handle = open_shared_library(splash->tcl_library_path);
    splash->tk_handle = open_shared_library(splash->tk_library_path);
    if (splash->tcl_handle == nullptr || splash->tk_handle == nullptr) {
        report_error("SPLASH: Failed to load Tcl/Tk libraries!\n");
        return -1;
    }
    if (splash_bind_functions(splash->tcl_handle, splash->tk_handle) < 0) return -1;
    splash->tcltk_loaded = true;
    return 0;
}
