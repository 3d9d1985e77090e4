#pragma once
// The few Tcl types and constants the splash screen needs, declared here by
// value so that the bootloader builds without Tcl's headers. Only pointers to
// the opaque types are ever handled; Tcl_Event's layout is Tcl's own.

struct Tcl_Interp;
struct Tcl_Obj;
struct Tcl_Time;
typedef struct Tcl_ThreadId_ *Tcl_ThreadId;
typedef struct Tcl_Mutex_ *Tcl_Mutex;
typedef struct Tcl_Condition_ *Tcl_Condition;
typedef struct Tcl_Command_ *Tcl_Command;
typedef void *ClientData;

struct Tcl_Event;
typedef int(Tcl_EventProc)(Tcl_Event *event, int flags);
/// Header of every event on a Tcl event queue.
struct Tcl_Event {
    Tcl_EventProc *proc;
    Tcl_Event *nextPtr;
};

typedef void(Tcl_ThreadCreateProc)(ClientData client_data);
typedef int(Tcl_ObjCmdProc)(ClientData client_data, Tcl_Interp *interp, int objc,
                            Tcl_Obj *const objv[]);
typedef void(Tcl_CmdDeleteProc)(ClientData client_data);

constexpr int TCL_OK = 0;
constexpr int TCL_ERROR = 1;
constexpr int TCL_GLOBAL_ONLY = 1;
constexpr int TCL_QUEUE_TAIL = 0;
constexpr int TCL_THREAD_STACK_DEFAULT = 0;
constexpr int TCL_THREAD_NOFLAGS = 0;
constexpr int TCL_THREAD_JOINABLE = 1;
