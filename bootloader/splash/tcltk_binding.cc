#include "splash/tcltk_binding.h"

#include <dlfcn.h>

#include "base/messages.h"
#include "base/shared_library.h"

TCLTK_FUNCTIONS tcltk;

namespace {

template <typename Function>
bool bind(void *handle, const char *name, Function *slot) {
    void *address = dlsym(handle, name);
    if (address == nullptr) {
        report_error("Cannot dlsym for %s\n", name);
        return false;
    }
    *slot = reinterpret_cast<Function>(address);
    return true;
}

}  // namespace

int splash_bind_functions(void *tcl, void *tk) {
    TCLTK_FUNCTIONS &f = tcltk;
    bool bound = bind(tcl, "Tcl_Init", &f.Tcl_Init) &&
                 bind(tcl, "Tcl_CreateInterp", &f.Tcl_CreateInterp) &&
                 bind(tcl, "Tcl_FindExecutable", &f.Tcl_FindExecutable) &&
                 bind(tcl, "Tcl_DoOneEvent", &f.Tcl_DoOneEvent) &&
                 bind(tcl, "Tcl_Finalize", &f.Tcl_Finalize) &&
                 bind(tcl, "Tcl_FinalizeThread", &f.Tcl_FinalizeThread) &&
                 bind(tcl, "Tcl_DeleteInterp", &f.Tcl_DeleteInterp) &&
                 bind(tcl, "Tcl_CreateThread", &f.Tcl_CreateThread) &&
                 bind(tcl, "Tcl_GetCurrentThread", &f.Tcl_GetCurrentThread) &&
                 bind(tcl, "Tcl_MutexLock", &f.Tcl_MutexLock) &&
                 bind(tcl, "Tcl_MutexUnlock", &f.Tcl_MutexUnlock) &&
                 bind(tcl, "Tcl_ConditionFinalize", &f.Tcl_ConditionFinalize) &&
                 bind(tcl, "Tcl_ConditionNotify", &f.Tcl_ConditionNotify) &&
                 bind(tcl, "Tcl_ConditionWait", &f.Tcl_ConditionWait) &&
                 bind(tcl, "Tcl_ThreadQueueEvent", &f.Tcl_ThreadQueueEvent) &&
                 bind(tcl, "Tcl_ThreadAlert", &f.Tcl_ThreadAlert) &&
                 bind(tcl, "Tcl_GetVar2", &f.Tcl_GetVar2) &&
                 bind(tcl, "Tcl_SetVar2", &f.Tcl_SetVar2) &&
                 bind(tcl, "Tcl_CreateObjCommand", &f.Tcl_CreateObjCommand) &&
                 bind(tcl, "Tcl_GetString", &f.Tcl_GetString) &&
                 bind(tcl, "Tcl_NewStringObj", &f.Tcl_NewStringObj) &&
                 bind(tcl, "Tcl_NewByteArrayObj", &f.Tcl_NewByteArrayObj) &&
                 bind(tcl, "Tcl_SetVar2Ex", &f.Tcl_SetVar2Ex) &&
                 bind(tcl, "Tcl_GetObjResult", &f.Tcl_GetObjResult) &&
                 bind(tcl, "Tcl_EvalFile", &f.Tcl_EvalFile) &&
                 bind(tcl, "Tcl_EvalEx", &f.Tcl_EvalEx) &&
                 bind(tcl, "Tcl_EvalObjv", &f.Tcl_EvalObjv) &&
                 bind(tcl, "Tcl_Alloc", &f.Tcl_Alloc) &&
                 bind(tcl, "Tcl_Free", &f.Tcl_Free) &&
                 bind(tk, "Tk_Init", &f.Tk_Init) &&
                 bind(tk, "Tk_GetNumMainWindows", &f.Tk_GetNumMainWindows);
    if (!bound) return -1;
    f.Tcl_JoinThread = reinterpret_cast<int (*)(Tcl_ThreadId, int *)>(dlsym(tcl, "Tcl_JoinThread"));
    return 0;
}

int splash_load_tcltk(SPLASH_STATUS *splash) {
    splash->tcltk_loaded = false;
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
