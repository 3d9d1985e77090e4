#pragma once
// Loading Tcl and Tk at run time and the process-wide table of the functions
// the splash screen calls, bound by name.

#include "splash/splash_resource.h"
#include "splash/tcl_types.h"

/// The bound Tcl/Tk entry points, in binding order (1-29 from Tcl, 30-31 from
/// Tk). Written only by splash_bind_functions, before the splash thread exists;
/// called only while the record's tcltk_loaded is set.
struct TCLTK_FUNCTIONS {
    int (*Tcl_Init)(Tcl_Interp *interp);
    Tcl_Interp *(*Tcl_CreateInterp)();
    void (*Tcl_FindExecutable)(const char *argv0);
    int (*Tcl_DoOneEvent)(int flags);
    void (*Tcl_Finalize)();
    void (*Tcl_FinalizeThread)();
    void (*Tcl_DeleteInterp)(Tcl_Interp *interp);
    int (*Tcl_CreateThread)(Tcl_ThreadId *id, Tcl_ThreadCreateProc *procedure,
                            ClientData client_data, int stack_size, int flags);
    Tcl_ThreadId (*Tcl_GetCurrentThread)();
    void (*Tcl_MutexLock)(Tcl_Mutex *mutex);
    void (*Tcl_MutexUnlock)(Tcl_Mutex *mutex);
    void (*Tcl_ConditionFinalize)(Tcl_Condition *condition);
    void (*Tcl_ConditionNotify)(Tcl_Condition *condition);
    void (*Tcl_ConditionWait)(Tcl_Condition *condition, Tcl_Mutex *mutex, const Tcl_Time *timeout);
    void (*Tcl_ThreadQueueEvent)(Tcl_ThreadId thread, Tcl_Event *event, int position);
    void (*Tcl_ThreadAlert)(Tcl_ThreadId thread);
    const char *(*Tcl_GetVar2)(Tcl_Interp *interp, const char *name, const char *element,
                               int flags);
    const char *(*Tcl_SetVar2)(Tcl_Interp *interp, const char *name, const char *element,
                               const char *value, int flags);
    Tcl_Command (*Tcl_CreateObjCommand)(Tcl_Interp *interp, const char *name,
                                        Tcl_ObjCmdProc *procedure, ClientData client_data,
                                        Tcl_CmdDeleteProc *delete_procedure);
    char *(*Tcl_GetString)(Tcl_Obj *object);
    Tcl_Obj *(*Tcl_NewStringObj)(const char *bytes, int length);
    Tcl_Obj *(*Tcl_NewByteArrayObj)(const unsigned char *bytes, int length);
    Tcl_Obj *(*Tcl_SetVar2Ex)(Tcl_Interp *interp, const char *name, const char *element,
                              Tcl_Obj *value, int flags);
    Tcl_Obj *(*Tcl_GetObjResult)(Tcl_Interp *interp);
    int (*Tcl_EvalFile)(Tcl_Interp *interp, const char *file_name);
    int (*Tcl_EvalEx)(Tcl_Interp *interp, const char *script, int length, int flags);
    int (*Tcl_EvalObjv)(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int flags);
    char *(*Tcl_Alloc)(unsigned int size);
    void (*Tcl_Free)(char *pointer);
    int (*Tk_Init)(Tcl_Interp *interp);
    int (*Tk_GetNumMainWindows)();
    /// Not one of the required functions: looked up after them and null when
    /// absent. With it the splash thread is joined before Tcl is unloaded.
    int (*Tcl_JoinThread)(Tcl_ThreadId thread, int *result);
};

extern TCLTK_FUNCTIONS tcltk;

/// Opens the other staged libraries (below), then tcl_library_path and
/// tk_library_path, and binds the functions, reporting a failure; handles
/// that opened stay in the record.
int splash_load_tcltk(SPLASH_STATUS *splash);

/// Opens, in list order, every requirement of the top level (no '/') other
/// than the Tcl and Tk libraries, from the directory that holds the Tcl
/// library. A one-file parent has no search path for the libraries the
/// application carries; the packer lists those Tcl and Tk need, dependencies
/// first, and once they are open the loader takes them for Tk's needs by
/// their sonames. One that fails to open is passed over without a message:
/// the system may have it.
void splash_open_dependencies(SPLASH_STATUS *splash);

/// Closes what splash_open_dependencies opened, last opened first.
void splash_close_dependencies(SPLASH_STATUS *splash);

/// Looks up the 29 Tcl functions in tcl_handle and the 2 Tk functions in
/// tk_handle, in table order; a failure names the first one missing.
int splash_bind_functions(void *tcl_handle, void *tk_handle);
