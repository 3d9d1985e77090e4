// Gives the loader tests a symbol whose call returns 42.
extern "C" int qnz_loader_double_value() { return 42; }
