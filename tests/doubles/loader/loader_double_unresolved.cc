// Leaves one function undefined, so that loading with RTLD_NOW fails.
extern "C" int qnz_symbol_nobody_defines();
extern "C" int qnz_loader_double_unresolved() { return qnz_symbol_nobody_defines(); }
