// A Tcl without threads: every function records its call and does as little
// as it can; Tcl_CreateThread fails and every thread is named null, as in a
// Tcl built without thread support.
#include <cstdlib>

#include "fake_call_log.h"

extern "C" {

// The pointer leads into the log's own buffer, so a later recorded call or a clear can invalidate
// it; copy the text before making more calls.
const char *fake_call_log() { return call_log().c_str(); }
void fake_call_log_clear() { call_log().clear(); }

// Only the addresses matter: they serve as non-null handles, one shared by all interpreters and
// one by all objects and command tokens, and must not be freed.
static char fake_interp, fake_object;

int Tcl_Init(void *) {
    record("Tcl_Init");
    return 0;
}
void *Tcl_CreateInterp() {
    record("Tcl_CreateInterp");
    return &fake_interp;
}
void Tcl_FindExecutable(const char *) { record("Tcl_FindExecutable"); }
int Tcl_DoOneEvent(int) {
    record("Tcl_DoOneEvent");
    return 0;
}
void Tcl_Finalize() { record("Tcl_Finalize"); }
void Tcl_FinalizeThread() { record("Tcl_FinalizeThread"); }
void Tcl_DeleteInterp(void *) { record("Tcl_DeleteInterp"); }
#ifndef OMIT_Tcl_CreateThread
int Tcl_CreateThread(void **, void (*)(void *), void *, int, int) {
    record("Tcl_CreateThread");
    return 1;
}
#endif
void *Tcl_GetCurrentThread() {
    record("Tcl_GetCurrentThread");
    return nullptr;
}
void Tcl_MutexLock(void **) { record("Tcl_MutexLock"); }
void Tcl_MutexUnlock(void **) { record("Tcl_MutexUnlock"); }
void Tcl_ConditionFinalize(void **) { record("Tcl_ConditionFinalize"); }
void Tcl_ConditionNotify(void **) { record("Tcl_ConditionNotify"); }
void Tcl_ConditionWait(void **, void **, const void *) { record("Tcl_ConditionWait"); }
void Tcl_ThreadQueueEvent(void *, void *event, int) {
    record("Tcl_ThreadQueueEvent");
    free(event);
}
void Tcl_ThreadAlert(void *) { record("Tcl_ThreadAlert"); }
#ifndef OMIT_Tcl_GetVar2
const char *Tcl_GetVar2(void *, const char *, const char *, int) {
    record("Tcl_GetVar2");
    return nullptr;
}
#endif
const char *Tcl_SetVar2(void *, const char *, const char *, const char *value, int) {
    record("Tcl_SetVar2");
    return value;
}
void *Tcl_CreateObjCommand(void *, const char *, void *, void *, void *) {
    record("Tcl_CreateObjCommand");
    return &fake_object;
}
char *Tcl_GetString(void *) {
    record("Tcl_GetString");
    return const_cast<char *>("");
}
void *Tcl_NewStringObj(const char *, int) {
    record("Tcl_NewStringObj");
    return &fake_object;
}
void *Tcl_NewByteArrayObj(const unsigned char *, int) {
    record("Tcl_NewByteArrayObj");
    return &fake_object;
}
void *Tcl_SetVar2Ex(void *, const char *, const char *, void *value, int) {
    record("Tcl_SetVar2Ex");
    return value;
}
void *Tcl_GetObjResult(void *) {
    record("Tcl_GetObjResult");
    return &fake_object;
}
int Tcl_EvalFile(void *, const char *) {
    record("Tcl_EvalFile");
    return 0;
}
int Tcl_EvalEx(void *, const char *, int, int) {
    record("Tcl_EvalEx");
    return 0;
}
int Tcl_EvalObjv(void *, int, void *const *, int) {
    record("Tcl_EvalObjv");
    return 0;
}
char *Tcl_Alloc(unsigned size) {
    record("Tcl_Alloc");
    return static_cast<char *>(malloc(size));
}
void Tcl_Free(char *pointer) {
    record("Tcl_Free");
    free(pointer);
}

}  // extern "C"
