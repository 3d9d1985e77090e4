// A Tk whose functions record their calls.
#include "fake_call_log.h"

extern "C" {

const char *fake_call_log() { return call_log().c_str(); }
void fake_call_log_clear() { call_log().clear(); }

int Tk_Init(void *) { record("Tk_Init"); return 0; }
#ifndef OMIT_Tk_GetNumMainWindows
int Tk_GetNumMainWindows() { record("Tk_GetNumMainWindows"); return 0; }
#endif

}  // extern "C"
