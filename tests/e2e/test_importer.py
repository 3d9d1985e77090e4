"""The PYZ importer against fixture packages of our own, packed and run
beside `python -I app.py` of the same files: a package whose __init__ is
an extension module (built with gcc here), a package served under another
name by a meta path finder, package data listed and read through
pkg_resources and importlib.resources, linecache and warnings of packed
modules, and packages that list their own directory (found in their code,
or named with --on-disk); and Debian's setuptools, whose distutils shim is
such a finder.

One application is packed per interpreter: the host's python3 (which has
pkg_resources), onedir, and the newest one (warnings' skip_file_prefixes,
3.12+), one-file."""

import json
import os
import shutil
import subprocess
import textwrap
import unittest

import e2e_support as support

GCC = shutil.which("gcc")
INTERPRETERS = support.interpreters()

C_MODULE = r'''
#include <Python.h>
static PyObject *where(PyObject *self, PyObject *unused) {
    return PyUnicode_FromString("%(fullname)s from C");
}
static PyMethodDef methods[] = {{"where", where, METH_NOARGS, NULL},
                                {NULL, NULL, 0, NULL}};
static struct PyModuleDef definition = {PyModuleDef_HEAD_INIT,
                                        "%(fullname)s", NULL, -1, methods};
PyMODINIT_FUNC PyInit_%(last)s(void) { return PyModule_Create(&definition); }
'''

FILES = {
    # cpkg: __init__ and cpkg.sub's __init__ are extension modules
    # (C_EXTENSIONS), cpkg.mod and cpkg.sub.leaf pure Python.
    "cpkg/mod.py": "NAME = 'cpkg.mod'\n",
    "cpkg/sub/leaf.py": "NAME = 'cpkg.sub.leaf'\n",
    # apkg serves apkg._vendored as "alias", as setuptools serves distutils.
    "apkg/__init__.py": '''
        import importlib
        import importlib.abc
        import importlib.util
        import sys


        class _AliasFinder(importlib.abc.MetaPathFinder):
            def find_spec(self, fullname, path, target=None):
                if fullname != "alias":
                    return None
                module = importlib.import_module("apkg._vendored")

                class Loader(importlib.abc.Loader):
                    def create_module(self, spec):
                        return module

                    def exec_module(self, module):
                        pass
                return importlib.util.spec_from_loader("alias", Loader())


        sys.meta_path.insert(0, _AliasFinder())
    ''',
    "apkg/_vendored/__init__.py": "",
    "apkg/_vendored/core.py": "VALUE = 'core of the vendored copy'\n",
    "respkg/__init__.py": "",
    "respkg/mod.py": '''
        def function():
            return "the second line"
    ''',
    "respkg/warn.py": '''
        import os
        import warnings


        def _warn():
            # stacklevel 2 would name old(); the prefix skips it too.
            warnings.warn("old", DeprecationWarning,
                          skip_file_prefixes=(os.path.dirname(__file__),))


        def old():
            _warn()
    ''',
    "respkg/sub/__init__.py": "",
    "respkg/data/x.txt": "x\n",
    "respkg/data/sub/y.txt": "y in a subdirectory\n",
    # plugpkg finds its plugins by listing its directory.
    "plugpkg/__init__.py": '''
        import importlib
        import os

        HERE = os.path.dirname(__file__)


        def plugins():
            names = sorted({os.path.splitext(f)[0] for f in os.listdir(HERE)
                            if f.startswith("plug_")})
            return [importlib.import_module(__name__ + "." + n).NAME
                    for n in names]
    ''',
    "plugpkg/plug_a.py": "NAME = 'a'\n",
    "plugpkg/plug_b.py": "NAME = 'b'\n",
    # diskpkg lists its directory in a way no reading of the code shows.
    "diskpkg/__init__.py": '''
        import os


        def _scan(directory):
            return os.listdir(directory)


        def stems():
            return sorted({os.path.splitext(f)[0]
                           for f in _scan(os.path.dirname(__file__))
                           if f != "__pycache__"})
    ''',
    "diskpkg/extra.py": "",
    # A package that lists its directory, inside a namespace package.
    "nspace/lister/__init__.py": '''
        import os


        def stems():
            return sorted(os.path.splitext(f)[0]
                          for f in os.listdir(os.path.dirname(__file__))
                          if f != "__pycache__")
    ''',
    "nspace/lister/item.py": "",
    "app.py": '''
        import json
        import linecache
        import os
        import pkgutil
        import sys
        import warnings

        HERE = getattr(sys, "_ZEBPASS", os.path.dirname(os.path.abspath(__file__)))
        out = {}


        def check(function):
            try:
                out[function.__name__] = function()
            except Exception as e:
                out[function.__name__] = "error: %s: %s" % (type(e).__name__, e)


        def extension_package():
            import cpkg
            import cpkg.fast
            import cpkg.mod
            import cpkg.sub.leaf
            return [cpkg.where(), cpkg.mod.NAME, cpkg.fast.where(), cpkg.sub.where(),
                    cpkg.sub.leaf.NAME, os.path.relpath(cpkg.__file__, HERE),
                    os.path.relpath(cpkg.sub.__file__, HERE),
                    sorted(m.name for m in pkgutil.iter_modules(cpkg.__path__))]


        def aliased_package():
            import apkg  # noqa: F401
            import alias.core
            return [alias.core.VALUE, alias.core.__name__,
                    os.path.relpath(alias.core.__file__, HERE)]


        def pkg_resources_listing():
            try:
                import pkg_resources
            except ImportError:
                return "no pkg_resources"
            return [sorted(n for n in pkg_resources.resource_listdir("respkg", "")
                           if n != "__pycache__"),
                    pkg_resources.resource_isdir("respkg", "sub"),
                    pkg_resources.resource_isdir("respkg", "data/sub"),
                    pkg_resources.resource_isdir("respkg", "mod.py"),
                    pkg_resources.resource_exists("respkg", "mod.py"),
                    sorted(pkg_resources.resource_listdir("respkg", "data")),
                    pkg_resources.resource_string("respkg", "data/sub/y.txt").decode()]


        def module_file_through_pkg_resources():
            try:
                import pkg_resources
            except ImportError:
                return "no pkg_resources"
            return pkg_resources.resource_string("respkg", "mod.py").decode()


        def resources_traversal():
            if sys.version_info < (3, 9):
                return "no files()"
            import importlib.resources
            data = importlib.resources.files("respkg") / "data"
            return [data.is_dir(), sorted(p.name for p in data.iterdir()),
                    (data / "sub").is_dir(), (data / "x.txt").is_dir(),
                    sorted(p.name for p in data.joinpath("sub").iterdir()),
                    data.joinpath("sub", "y.txt").read_text()]


        def lines_by_file():
            import respkg.mod
            return linecache.getline(respkg.mod.__file__, 2)


        def code_file_names():
            import respkg.mod
            return respkg.mod.function.__code__.co_filename == respkg.mod.__file__


        def skipped_prefix():
            if sys.version_info < (3, 12):
                return "no skip_file_prefixes"
            import respkg.warn
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                respkg.warn.old()
            return os.path.basename(caught[0].filename)


        def plugins_by_listing():
            import plugpkg
            return plugpkg.plugins()


        def listing_by_request():
            import diskpkg
            return diskpkg.stems()


        def listing_in_a_namespace():
            import nspace.lister
            return nspace.lister.stems()


        for f in (listing_in_a_namespace, extension_package, aliased_package, pkg_resources_listing,
                  module_file_through_pkg_resources, resources_traversal, lines_by_file,
                  code_file_names, skipped_prefix, plugins_by_listing, listing_by_request):
            check(f)
        print(json.dumps(out))
    ''',
}
# (module name, file) of the fixture's extension modules.
C_EXTENSIONS = [("cpkg", "cpkg/__init__"), ("cpkg.fast", "cpkg/fast"),
                ("cpkg.sub", "cpkg/sub/__init__")]

SETUPTOOLS_APP = '''
import setuptools
import distutils.core
print(distutils.core.__name__, distutils.core.setup.__module__,
      setuptools.__name__, distutils.core.__file__.endswith("_distutils/core.py"))
'''

WORK = None
APPS = {}


def chosen():
    """The host's python3 (pkg_resources is there) and the newest
    interpreter."""
    host = os.path.realpath(shutil.which("python3") or "")
    picked = [i for i in INTERPRETERS if os.path.realpath(i.executable) == host][:1]
    if INTERPRETERS:
        newest = max(i.version for i in INTERPRETERS)
        first = next(i for i in INTERPRETERS if i.version == newest)
        if first not in picked:
            picked.append(first)
    return picked


def debian_311():
    return next((i for i in INTERPRETERS if i.label == "debian-3.11"), None)


def write_fixture(directory, interpreter):
    for relative, text in FILES.items():
        path = os.path.join(directory, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(textwrap.dedent(text).lstrip("\n"))
    paths = json.loads(subprocess.run(
        [interpreter.executable, "-c", "import json, sysconfig; print(json.dumps("
         "[sysconfig.get_paths()['include'], sysconfig.get_config_var('EXT_SUFFIX')]))"],
        check=True, capture_output=True, text=True).stdout)
    include, suffix = paths
    for fullname, stem in C_EXTENSIONS:
        source = os.path.join(directory, stem + ".c")
        with open(source, "w") as f:
            f.write(C_MODULE % {"fullname": fullname, "last": fullname.rpartition(".")[2]})
        subprocess.run([GCC, "-shared", "-fPIC", "-I", include, "-o",
                        os.path.join(directory, stem + suffix), source], check=True)
        os.remove(source)


def setUpModule():
    global WORK
    if not GCC:
        return
    WORK = support.scratch_dir()
    jobs = {}
    # One of each layout: files on disk come from the unpacked directory of
    # a one-file application too.
    for interpreter, mode in zip(chosen(), ["onedir", "onefile"]):
        source = os.path.join(WORK, "src-" + interpreter.label)
        write_fixture(source, interpreter)
        jobs[interpreter.label] = dict(
            script=os.path.join(source, "app.py"), python=interpreter.executable,
            mode=mode, distpath=os.path.join(WORK, "dist-" + interpreter.label),
            extra_args=["--on-disk", "diskpkg"])
    debian = debian_311()
    if debian is not None:
        script = os.path.join(WORK, "setuptools_app.py")
        with open(script, "w") as f:
            f.write(SETUPTOOLS_APP)
        jobs["setuptools"] = dict(script=script, python=debian.executable, mode="onedir",
                                  distpath=os.path.join(WORK, "dist-setuptools"))
    APPS.update(support.build_many(jobs))


def tearDownModule():
    if WORK:
        support.remove_tree(WORK)


@unittest.skipUnless(GCC, "gcc builds the fixture's extension modules")
class Importer(unittest.TestCase):

    def results(self):
        """[(interpreter, packed results, unpacked results)]."""
        found = []
        for interpreter in chosen():
            exe = APPS[interpreter.label]
            if isinstance(exe, Exception):
                self.fail(str(exe))
            done = support.run_app([exe])
            self.assertEqual(done.returncode, 0, support.describe(done))
            script = os.path.join(WORK, "src-" + interpreter.label, "app.py")
            # -E -s, not -I: the script's directory stays on sys.path.
            reference = subprocess.run([interpreter.executable, "-E", "-s", script],
                                       capture_output=True, check=True)
            found.append((interpreter, json.loads(done.stdout),
                          json.loads(reference.stdout)))
        return found

    def same_as_unpacked(self, key):
        for interpreter, packed, unpacked in self.results():
            with self.subTest(interpreter.label):
                self.assertFalse(str(unpacked[key]).startswith("error"), unpacked[key])
                self.assertEqual(packed[key], unpacked[key])

    def test_a_package_whose_init_is_an_extension_has_all_its_modules(self):
        self.same_as_unpacked("extension_package")

    def test_a_package_served_under_another_name_finds_its_submodules(self):
        self.same_as_unpacked("aliased_package")

    def test_pkg_resources_lists_data_and_modules_of_a_packed_package(self):
        self.same_as_unpacked("pkg_resources_listing")

    def test_a_module_file_read_through_pkg_resources_names_the_option(self):
        for interpreter, packed, _ in self.results():
            if packed["module_file_through_pkg_resources"] != "no pkg_resources":
                self.assertIn("--on-disk respkg", packed["module_file_through_pkg_resources"])

    def test_importlib_resources_traverses_subdirectories_of_the_data(self):
        self.same_as_unpacked("resources_traversal")

    def test_linecache_reads_a_packed_module_by_its_file_name(self):
        self.same_as_unpacked("lines_by_file")

    def test_code_objects_carry_the_module_file_name(self):
        self.same_as_unpacked("code_file_names")

    def test_a_warning_skipping_the_library_directory_names_the_caller(self):
        self.same_as_unpacked("skipped_prefix")

    def test_a_package_listing_its_directory_is_shipped_on_disk(self):
        self.same_as_unpacked("plugins_by_listing")

    def test_a_package_on_disk_inside_a_namespace_package_imports(self):
        self.same_as_unpacked("listing_in_a_namespace")

    def test_on_disk_ships_a_package_as_files(self):
        self.same_as_unpacked("listing_by_request")

    @unittest.skipUnless(debian_311(), "Debian's python3.11 is needed")
    def test_setuptools_distutils_shim_serves_distutils(self):
        exe = APPS["setuptools"]
        if isinstance(exe, Exception):
            self.fail(str(exe))
        done = support.run_app([exe])
        self.assertEqual(done.returncode, 0, support.describe(done))
        reference = subprocess.run([debian_311().executable, "-I",
                                    os.path.join(WORK, "setuptools_app.py")],
                                   capture_output=True, check=True)
        self.assertEqual(done.stdout, reference.stdout)


if __name__ == "__main__":
    unittest.main()
