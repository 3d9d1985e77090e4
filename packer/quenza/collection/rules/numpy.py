"""numpy's test runner (numpy.test(), numpy.testing) imports pytest and
hypothesis, reports scipy's version (nosetester) and asks psutil for the
memory left (testing's requires_memory), all inside functions: what the
tests need, not numpy.

numpy's directory also holds what compiling against numpy takes: the C
headers and static libraries (core/include, core/lib with its
npy-pkg-config files, random/lib) that numpy.get_include() and
numpy.distutils point a compiler at, the Cython declarations (*.pxd) and
the examples of extending numpy.random (random/_examples); and the
extension modules only numpy's own test suite imports (core/_simd,
core/_*_tests but _multiarray_tests, which numpy.testing's helpers
import). Running numpy opens none of them."""


def hook(rules):
    rules.optional_imports("numpy", "pytest", "hypothesis", "scipy",
                           "psutil")
    # numpy 2 moved numpy/core to numpy/_core
    for core in ("core", "_core"):
        rules.leave_out_files("numpy", core + "/include", core + "/lib",
                              core + "/_simd.*", core + "/_umath_tests.*",
                              core + "/_rational_tests.*",
                              core + "/_struct_ufunc_tests.*",
                              core + "/_operand_flag_tests.*")
    rules.leave_out_files("numpy", "random/lib", "*.pxd", "random/_examples")
