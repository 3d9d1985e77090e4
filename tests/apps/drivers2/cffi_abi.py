# cffi in ABI mode: its C backend, declarations parsed by pycparser, the C
# and maths libraries opened with dlopen, structures and callbacks.
import cffi

ffi = cffi.FFI()
ffi.cdef("""
    size_t strlen(const char *);
    int abs(int);
    double cos(double);
    typedef struct { int x, y; } point;
    void qsort(void *base, size_t n, size_t size, int (*cmp)(const void *, const void *));
""")
libc = ffi.dlopen(None)
libm = ffi.dlopen("libm.so.6")
print(libc.strlen(b"quenza"), libc.abs(-7), round(libm.cos(0.0), 3))
p = ffi.new("point *", {"x": 3, "y": 4})
print(p.x * p.y, ffi.sizeof("point"), ffi.typeof(p).cname)


@ffi.callback("int(const void *, const void *)")
def compare(a, b):
    return ffi.cast("int *", a)[0] - ffi.cast("int *", b)[0]


numbers = ffi.new("int[]", [5, 1, 4, 2])
libc.qsort(numbers, 4, ffi.sizeof("int"), compare)
print(list(numbers), cffi.__version__)
