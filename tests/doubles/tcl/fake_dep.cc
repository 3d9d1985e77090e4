// A library that a stand-in Tk needs (DT_NEEDED), as the real Tk needs Xlib;
// built once as the leaf and once as a library that itself needs the leaf.
extern "C" {

#ifdef NEEDS_LEAF
int fake_leaf_value();
int fake_dep_value() { return fake_leaf_value() + 1; }
#else
int fake_leaf_value() { return 1; }
#endif

}  // extern "C"
