#include "splash/splash_thread.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "base/messages.h"
#include "base/paths.h"
#include "base/shared_library.h"
#include "splash/splash_resource.h"
#include "splash/tcltk_binding.h"

namespace {

// One splash screen per process. Tcl creates each mutex and condition on
// first use; the mutexes are never finalized.
Tcl_Mutex splash_start_mutex;
Tcl_Mutex splash_ready_mutex;
Tcl_Condition splash_ready_condition;
int splash_thread_ready;  // under splash_ready_mutex
Tcl_Mutex splash_end_mutex;
Tcl_Condition splash_end_condition;
int splash_thread_running;  // under splash_end_mutex
Tcl_Mutex splash_call_mutex;
std::atomic<int> splash_exit_requested;
// The thread that stops the splash thread (one at a time): it was created
// joinable and not yet joined.
bool splash_thread_joinable;
// Xlib's connection record, only ever handled by pointer.
struct Display;
typedef int (*XIOErrorHandler)(Display *display);
// The handler that was installed before ours; other threads' connections
// still go to it.
std::atomic<XIOErrorHandler> previous_io_error_handler;
// Tells the splash thread apart in the process-wide X handler; a new thread
// starts false, so a later thread can never be taken for an ended splash thread.
thread_local bool on_splash_thread;

int splash_cmd_tclinit(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]) { return TCL_OK; }

// The process goes on: only the splash thread's event loop stops.
int splash_cmd_exit(ClientData, Tcl_Interp *, int, Tcl_Obj *const[]) {
    splash_exit_requested = 1;
    return TCL_OK;
}

// Tcl's own source, except that a file that does not exist is skipped.
int splash_cmd_source(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    // Without a file name Tcl's own source gives its usage error.
    if (objc >= 2 && !file_exists(tcltk.Tcl_GetString(objv[objc - 1]))) return TCL_OK;
    // Tcl_Alloc takes an unsigned int; objc arguments of a command fit one.
    auto vector_size =
        static_cast<unsigned int>(static_cast<std::size_t>(objc) * sizeof(Tcl_Obj *));
    auto **vector = reinterpret_cast<Tcl_Obj **>(tcltk.Tcl_Alloc(vector_size));
    vector[0] = tcltk.Tcl_NewStringObj("_source", -1);
    for (int i = 1; i < objc; ++i) vector[i] = objv[i];
    int result = tcltk.Tcl_EvalObjv(interp, objc, vector, 0);
    tcltk.Tcl_Free(reinterpret_cast<char *>(vector));
    return result;
}

// Sources tk_library_dir/tk.tcl with "tk_library" naming the directory.
int splash_source_tk_script(SPLASH_STATUS *splash, Tcl_Interp *interp, Tcl_Obj *const objv[]) {
    char path[QNZ_PATH_MAX];
    if (!compose_path(path, splash->tk_library_dir, tcltk.Tcl_GetString(objv[4]))) return TCL_ERROR;
    tcltk.Tcl_SetVar2(interp, "tk_library", nullptr, splash->tk_library_dir, TCL_GLOBAL_ONLY);
    return tcltk.Tcl_EvalFile(interp, path);
}

// Tk asks for "tk.tcl" with: tcl_findLibrary tk <version> <patchlevel> tk.tcl ...
// Tcl sources its own start-up scripts nowhere: every other request fails.
int splash_cmd_find_library(ClientData client_data, Tcl_Interp *interp, int objc,
                            Tcl_Obj *const objv[]) {
    if (objc < 5 || strcmp(tcltk.Tcl_GetString(objv[4]), "tk.tcl") != 0) return TCL_ERROR;
    return splash_source_tk_script(static_cast<SPLASH_STATUS *>(client_data), interp, objv);
}

void splash_set_status_text(SPLASH_STATUS *splash, void *argument) {
    // An update that reaches the thread after its interpreter is gone is dropped.
    if (splash->interp == nullptr) return;
    const auto *text = static_cast<const char *>(argument);
    tcltk.Tcl_SetVar2(splash->interp, "status_text", nullptr, text, TCL_GLOBAL_ONLY);
}

int splash_call_handler(Tcl_Event *event, int) {
    auto *call = reinterpret_cast<SPLASH_CALL *>(event);
    if (call->function != nullptr) call->function(call->status, call->argument);
    return 1;
}

// Queues function(status, argument) for the splash thread without waiting.
// With a text, a copy of it travels in the same Tcl allocation as the event
// and is the argument: the splash thread then reads only memory that it is
// handed, and the copy goes with the event, whether Tcl releases that after
// handling it or with a queue that is never serviced.
void queue_call(SPLASH_STATUS *splash, void (*function)(SPLASH_STATUS *, void *), void *argument,
                const char *text) {
    // The parked thread services no events; its queue is left alone.
    if (!splash->tcltk_loaded || splash_display_lost) return;
    std::size_t text_size = text != nullptr ? std::strlen(text) + 1 : 0;
    // Tcl_Alloc takes an unsigned int; the texts are paths, far below its limit.
    auto call_size = static_cast<unsigned int>(sizeof(SPLASH_CALL) + text_size);
    auto *call = reinterpret_cast<SPLASH_CALL *>(tcltk.Tcl_Alloc(call_size));
    call->header.proc = splash_call_handler;
    call->header.nextPtr = nullptr;
    call->status = splash;
    call->function = function;
    call->argument = argument;
    if (text != nullptr) {
        char *copy = reinterpret_cast<char *>(call + 1);
        std::memcpy(copy, text, text_size);
        call->argument = copy;
    }
    tcltk.Tcl_MutexLock(&splash_call_mutex);
    tcltk.Tcl_ThreadQueueEvent(splash->thread_id, &call->header, TCL_QUEUE_TAIL);
    tcltk.Tcl_ThreadAlert(splash->thread_id);
    tcltk.Tcl_MutexUnlock(&splash_call_mutex);
}

// Creates the four replaced commands; Tcl's own source stays as _source.
// All are attempted; false when any could not be created.
bool create_commands(SPLASH_STATUS *splash, Tcl_Interp *interp) {
    bool created = tcltk.Tcl_CreateObjCommand(interp, "tclInit", splash_cmd_tclinit, splash,
                                              nullptr) != nullptr;
    created &= tcltk.Tcl_CreateObjCommand(interp, "tcl_findLibrary", splash_cmd_find_library,
                                          splash, nullptr) != nullptr;
    created &=
        tcltk.Tcl_CreateObjCommand(interp, "exit", splash_cmd_exit, splash, nullptr) != nullptr;
    tcltk.Tcl_EvalEx(interp, "rename ::source ::_source", -1, 0);
    created &=
        tcltk.Tcl_CreateObjCommand(interp, "source", splash_cmd_source, splash, nullptr) != nullptr;
    return created;
}

void announce_ready() {
    tcltk.Tcl_MutexLock(&splash_ready_mutex);
    splash_thread_ready = 1;
    tcltk.Tcl_ConditionNotify(&splash_ready_condition);
    tcltk.Tcl_MutexUnlock(&splash_ready_mutex);
}

// Xlib calls this when a connection of the process breaks and exits the whole
// process once it returns, which would take the application (or, in the
// self-extracting parent, the clean-up of the extraction directory) with it.
// So on the splash thread it never returns: the thread is parked where it is,
// inside Tk, and never touches Tcl or X again. Whoever may wait for the thread
// is released first. The thread keeps splash_start_mutex, which nobody takes
// again once splash_launch has let go of it.
int splash_io_error_handler(Display *display) {
    if (!on_splash_thread) {
        XIOErrorHandler previous = previous_io_error_handler;
        return previous != nullptr ? previous(display) : 0;
    }
    splash_display_lost = 1;
    // Xlib's own handler, which would have said so, is replaced.
    report_error("SPLASH: X server connection lost; splash screen closed.\n");
    announce_ready();  // splash_launch may still wait while the script runs
    // splash_close may already wait for the end; its wait also ends on the flag.
    tcltk.Tcl_MutexLock(&splash_end_mutex);
    tcltk.Tcl_ConditionNotify(&splash_end_condition);
    tcltk.Tcl_MutexUnlock(&splash_end_mutex);
    for (;;) pause();
}

// Looked up through Tk's handle, whose dependencies include Xlib; when it is
// not found, Xlib's own handler stays.
void install_io_error_handler(SPLASH_STATUS *splash) {
    auto install = reinterpret_cast<XIOErrorHandler (*)(XIOErrorHandler)>(
        dlsym(splash->tk_handle, "XSetIOErrorHandler"));
    if (install == nullptr) return;
    XIOErrorHandler previous = install(splash_io_error_handler);
    // A splash screen started again while Xlib stayed loaded must not chain to itself.
    if (previous != splash_io_error_handler) previous_io_error_handler = previous;
}

// Interpreter, commands, Tcl and Tk, image, script. false when set-up failed.
bool prepare_and_run_script(SPLASH_STATUS *splash) {
    Tcl_Interp *interp = tcltk.Tcl_CreateInterp();
    splash->interp = interp;
    if (splash->thread_id == nullptr) splash->thread_id = tcltk.Tcl_GetCurrentThread();
    if (interp == nullptr || !create_commands(splash, interp)) return false;
    int tcl_result = tcltk.Tcl_Init(interp);
    int tk_result = tcltk.Tk_Init(interp);
    if (tcl_result != TCL_OK || tk_result != TCL_OK) return false;
    install_io_error_handler(splash);
    Tcl_Obj *image = tcltk.Tcl_NewByteArrayObj(splash->image, splash->image_length);
    tcltk.Tcl_SetVar2Ex(interp, "_image_data", nullptr, image, TCL_GLOBAL_ONLY);
    free(splash->image);
    splash->image = nullptr;
    tcltk.Tcl_EvalEx(interp, splash->script, splash->script_length, 1);
    return true;
}

void splash_thread_main(ClientData client_data) {
    auto *splash = static_cast<SPLASH_STATUS *>(client_data);
    on_splash_thread = true;
    tcltk.Tcl_MutexLock(&splash_start_mutex);
    splash_exit_requested = 0;
    if (prepare_and_run_script(splash)) {
        announce_ready();
        while (tcltk.Tk_GetNumMainWindows() > 0 && splash_exit_requested == 0)
            tcltk.Tcl_DoOneEvent(0);
    }
    splash_close(splash);
    tcltk.Tcl_MutexUnlock(&splash_start_mutex);
    announce_ready();  // releases a splash_launch still waiting after a failed set-up
    tcltk.Tcl_FinalizeThread();
    tcltk.Tcl_MutexLock(&splash_end_mutex);
    splash_thread_running = 0;
    tcltk.Tcl_ConditionNotify(&splash_end_condition);
    tcltk.Tcl_MutexUnlock(&splash_end_mutex);
}

void close_handles(SPLASH_STATUS *splash) {
    if (splash->tcl_handle != nullptr) close_shared_library(splash->tcl_handle);
    if (splash->tk_handle != nullptr) close_shared_library(splash->tk_handle);
    splash->tcl_handle = nullptr;
    splash->tk_handle = nullptr;
    splash_close_dependencies(splash);
}

// Main thread: stops the event loop and waits until the splash thread has
// finished; then, when it was created joinable, until it has returned, so that
// no code of Tcl's is still running when the libraries are unloaded. A thread
// that lost its display never finishes: the wait ends then too, without a join.
void stop_splash_thread(SPLASH_STATUS *splash) {
    tcltk.Tcl_MutexLock(&splash_end_mutex);
    if (splash_thread_running) {
        splash_exit_requested = 1;
        splash_post_call(splash, nullptr, nullptr);
        while (splash_thread_running && !splash_display_lost)
            tcltk.Tcl_ConditionWait(&splash_end_condition, &splash_end_mutex, nullptr);
    }
    tcltk.Tcl_ConditionFinalize(&splash_end_condition);
    tcltk.Tcl_MutexUnlock(&splash_end_mutex);
    if (splash_thread_joinable && !splash_display_lost) {
        int thread_result = 0;
        tcltk.Tcl_JoinThread(splash->thread_id, &thread_result);
        splash_thread_joinable = false;
    }
}

// Main thread, after the display was lost: a thread is parked inside Tcl, Tk
// and Xlib, so they are neither finalized nor unloaded; the handles are
// forgotten so that no later close unloads them either.
void abandon_tcltk(SPLASH_STATUS *splash) {
    splash->tcl_handle = nullptr;
    splash->tk_handle = nullptr;
    free(splash->dependency_handles);
    splash->dependency_handles = nullptr;
    splash->dependency_count = 0;
    splash->tcltk_loaded = false;
}

}  // namespace

std::atomic<int> splash_display_lost;

int splash_launch(SPLASH_STATUS *splash, const char *executable_path) {
    // A record whose binding failed still holds its handles, but the function
    // table may be partly filled or left from an unloaded library.
    if (splash->tcl_handle == nullptr || splash->tk_handle == nullptr || !splash->tcltk_loaded)
        return -1;
    tcltk.Tcl_MutexLock(&splash_start_mutex);
    tcltk.Tcl_FindExecutable(executable_path);
    splash_thread_ready = 0;
    bool joinable = tcltk.Tcl_JoinThread != nullptr;
    if (tcltk.Tcl_CreateThread(&splash->thread_id, splash_thread_main, splash,
                               TCL_THREAD_STACK_DEFAULT,
                               joinable ? TCL_THREAD_JOINABLE : TCL_THREAD_NOFLAGS) != TCL_OK) {
        report_error("SPLASH: Tcl is not threaded. Only threaded tcl is supported.\n");
        tcltk.Tcl_MutexUnlock(&splash_start_mutex);
        splash_close(splash);
        return -1;
    }
    splash_thread_joinable = joinable;
    tcltk.Tcl_MutexLock(&splash_end_mutex);
    splash_thread_running = 1;
    tcltk.Tcl_MutexUnlock(&splash_end_mutex);
    tcltk.Tcl_MutexLock(&splash_ready_mutex);
    tcltk.Tcl_MutexUnlock(&splash_start_mutex);
    while (!splash_thread_ready)
        tcltk.Tcl_ConditionWait(&splash_ready_condition, &splash_ready_mutex, nullptr);
    // Finalized under the mutex: the splash thread notifies this condition once
    // more in its tear-down, and only while holding the mutex.
    tcltk.Tcl_ConditionFinalize(&splash_ready_condition);
    tcltk.Tcl_MutexUnlock(&splash_ready_mutex);
    return 0;
}

void splash_show_text(SPLASH_STATUS *splash, const char *text) {
    if (text != nullptr) queue_call(splash, splash_set_status_text, nullptr, text);
}

void splash_post_call(SPLASH_STATUS *splash, void (*function)(SPLASH_STATUS *, void *),
                      void *argument) {
    queue_call(splash, function, argument, nullptr);
}

bool splash_thread_is_running(const SPLASH_STATUS *splash) {
    if (!splash->tcltk_loaded) return false;
    tcltk.Tcl_MutexLock(&splash_end_mutex);
    bool running = splash_thread_running != 0;
    tcltk.Tcl_MutexUnlock(&splash_end_mutex);
    return running;
}

void splash_stop(SPLASH_STATUS *splash) {
    if (splash == nullptr || !splash->tcltk_loaded || splash_display_lost) return;
    if (splash->thread_id != nullptr && tcltk.Tcl_GetCurrentThread() == splash->thread_id) return;
    stop_splash_thread(splash);
}

void splash_close(SPLASH_STATUS *splash) {
    if (splash == nullptr) return;
    if (!splash->tcltk_loaded) {
        close_handles(splash);
        return;
    }
    // thread_id stays null when no thread was created; a Tcl without threads
    // also names every thread null, so a null id never means the splash thread.
    if (splash->thread_id != nullptr && tcltk.Tcl_GetCurrentThread() == splash->thread_id) {
        if (splash->interp != nullptr) tcltk.Tcl_DeleteInterp(splash->interp);
        splash->interp = nullptr;
        return;
    }
    if (!splash_display_lost) stop_splash_thread(splash);
    // Checked again: the display may be lost while splash_close waits.
    if (splash_display_lost) {
        abandon_tcltk(splash);
        return;
    }
    tcltk.Tcl_Finalize();
    close_handles(splash);
    splash->tcltk_loaded = false;
}
