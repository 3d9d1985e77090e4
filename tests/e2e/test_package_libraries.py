"""Shared libraries that a package loads by path with ctypes, relative to
its own __file__: packed with no options, they lie at the same place in the
application, as binaries (mode 0700 when unpacked, stripped), and the
library they need, which lies outside the package and is gone when the
application runs, is carried beside them.

A fixture package of our own, on PYTHONPATH rather than beside the script
(the application's own packages are taken whole, every ".so" with a
module's name as an extension module): libfoo.so needs libouter.so.1 (found through
its run path at build time), bar.so.1 lies in a data directory of the
package, and _plain.abi3.so is named like an extension module but is only
ever loaded with ctypes. Both layouts are packed with one interpreter: the
behaviour is the packer's, not the interpreter's."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import e2e_support as support

GCC = shutil.which("gcc")

PACKAGE_INIT = r'''
import ctypes
import os

HERE = os.path.dirname(os.path.abspath(__file__))
FILES = {"foo": "libfoo.so", "bar": "native/bar.so.1", "plain": "_plain.abi3.so"}


def values():
    return {name: getattr(ctypes.CDLL(os.path.join(HERE, path)), name)()
            for name, path in FILES.items()}


def modes():
    return {name: os.stat(os.path.join(HERE, path)).st_mode & 0o777
            for name, path in FILES.items()}
'''

SCRIPT = r'''
import json
import libpkg
print(json.dumps({"values": libpkg.values(), "modes": libpkg.modes()}))
'''


def compile_library(path, source, *link):
    """Builds the shared library ``path`` from C ``source``, with debug
    information (for the stripping to remove)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    c_file = path + ".c"
    with open(c_file, "w") as f:
        f.write(source)
    command = [GCC, "-shared", "-fPIC", "-g", "-o", path, c_file,
               "-Wl,-soname," + os.path.basename(path)] + list(link)
    done = subprocess.run(command, capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(command), done.stderr))
    os.unlink(c_file)


@unittest.skipUnless(GCC, "gcc builds the fixture libraries")
class PackageLibrariesTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="quenza-e2e-libs-")
        outer = os.path.join(cls.tmp, "outer")
        site = os.path.join(cls.tmp, "site")
        package = os.path.join(site, "libpkg")
        compile_library(os.path.join(outer, "libouter.so.1"),
                        "int outer_value(void) { return 41; }\n")
        compile_library(os.path.join(package, "libfoo.so"),
                        "int outer_value(void);\n"
                        "int foo(void) { return outer_value() + 1; }\n",
                        os.path.join(outer, "libouter.so.1"),
                        "-Wl,--enable-new-dtags", "-Wl,-rpath," + outer)
        compile_library(os.path.join(package, "native", "bar.so.1"),
                        "int bar(void) { return 2; }\n")
        compile_library(os.path.join(package, "_plain.abi3.so"),
                        "int plain(void) { return 3; }\n")
        with open(os.path.join(package, "__init__.py"), "w") as f:
            f.write(PACKAGE_INIT)
        script = os.path.join(cls.tmp, "app", "uses_libs.py")
        os.makedirs(os.path.dirname(script), exist_ok=True)
        with open(script, "w") as f:
            f.write(SCRIPT)
        saved = os.environ.get("PYTHONPATH")
        os.environ["PYTHONPATH"] = site
        try:
            cls.built = support.build_many({
                mode: dict(script=script, mode=mode, python=sys.executable,
                           distpath=os.path.join(cls.tmp, "dist-" + mode))
                for mode in ("onefile", "onedir")})
        finally:
            if saved is None:
                del os.environ["PYTHONPATH"]
            else:
                os.environ["PYTHONPATH"] = saved
        # What libfoo.so needs must come from the application now.
        os.rename(outer, outer + "-gone")

    @classmethod
    def tearDownClass(cls):
        support.remove_tree(cls.tmp)

    def executable(self, mode):
        built = self.built[mode]
        if isinstance(built, Exception):
            self.fail(str(built))
        return built

    def test_libraries_load_with_what_they_need_in_both_layouts(self):
        for mode in ("onefile", "onedir"):
            with self.subTest(mode=mode):
                done = support.run_app([self.executable(mode)])
                self.assertEqual(done.returncode, 0, support.describe(done))
                seen = json.loads(done.stdout)
                self.assertEqual(seen["values"], {"foo": 42, "bar": 2, "plain": 3})
                if mode == "onefile":
                    self.assertEqual(seen["modes"], dict.fromkeys(seen["modes"], 0o700))

    def test_onedir_holds_stripped_libraries_where_the_package_has_them(self):
        files = os.path.dirname(self.executable("onedir"))
        internal = os.path.join(files, "_internal")
        if os.path.isdir(internal):
            files = internal
        for relative in ("libpkg/libfoo.so", "libpkg/native/bar.so.1",
                         "libpkg/_plain.abi3.so", "libouter.so.1"):
            with self.subTest(relative=relative):
                path = os.path.join(files, relative)
                self.assertTrue(os.path.isfile(path), relative)
                self.assertTrue(os.stat(path).st_mode & 0o100, relative)
                with open(path, "rb") as f:
                    self.assertNotIn(b".debug_info", f.read())


if __name__ == "__main__":
    unittest.main()
