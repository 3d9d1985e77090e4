// A Tk whose functions record their calls.
#include "fake_call_log.h"

extern "C" {

const char *fake_call_log() { return call_log().c_str(); }
void fake_call_log_clear() { call_log().clear(); }

#ifdef NEEDS_DEP
int fake_dep_value();
int Tk_Init(void *) {
    record("Tk_Init");
    return fake_dep_value() > 0 ? 0 : 1;
}
#else
int Tk_Init(void *) {
    record("Tk_Init");
    return 0;
}
#endif
#ifndef OMIT_Tk_GetNumMainWindows
int Tk_GetNumMainWindows() {
    record("Tk_GetNumMainWindows");
    return 0;
}
#endif

}  // extern "C"
