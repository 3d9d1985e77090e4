"""Files of a package's directory that a rule leaves out (what compiling
against the package or its own test suite takes): neither data nor shared
libraries, and only in the package named. A fixture package of our own,
then numpy's rule with Debian's Python."""

import importlib.machinery
import json
import os
import subprocess
import sys
import unittest
from unittest import mock

from packer_support import PACKER_DIR, ScratchTestCase
from quenza.collection import collect

ELF = b"\x7fELF" + b"\0" * 60
SUFFIX = importlib.machinery.EXTENSION_SUFFIXES[0]

DEBIAN_PYTHON = "/usr/bin/python3.11"
SHIPPED = """
import json, sys
sys.path.insert(0, %r)
from quenza.collection import collect
found = collect.collect(sys.argv[1])
print(json.dumps(sorted([d for _, d in found.data_files + found.package_libraries] +
                        [e.dest for e in found.extensions])))
"""


class LeftOutFilesTest(ScratchTestCase):
    def test_only_the_named_files_of_the_named_package_stay_behind(self):
        cases = [
            # (file in lib/, content, shipped)
            ("pkgx/data.txt", "x", True),
            ("pkgx/includes.txt", "a name that only begins like a pattern", True),
            ("pkgx/include/pkgx.h", "", False),
            ("pkgx/include/deeper/more.h", "", False),
            ("pkgx/sub/decl.pxd", "", False),
            ("pkgx/_selftest" + SUFFIX, ELF, False),
            ("pkgx/libhelper.so.1", ELF, True),
            ("other/include/other.h", "another package's", True),
        ]
        self.write("lib/pkgx/__init__.py", "")
        self.write("lib/other/__init__.py", "")
        self.write("rules/pkgx.py", "def hook(rules):\n"
                   "    rules.leave_out_files('pkgx', 'include', '*.pxd', '_selftest.*')\n")
        for relative, content, _ in cases:
            self.write("lib/" + relative, content)
        script = self.write("app/main.py", "import pkgx, other\n")
        with mock.patch.object(sys, "path", [self.path("lib")] + sys.path):
            found = collect.collect(script, hooks_dirs=[self.path("rules")])
        shipped = {dest for _, dest in found.data_files + found.package_libraries}
        for relative, _, wanted in cases:
            with self.subTest(file=relative):
                self.assertEqual(relative in shipped, wanted, sorted(shipped))


class NumpyTest(ScratchTestCase):
    def test_numpy_ships_no_headers_declarations_or_test_modules(self):
        check = subprocess.run([DEBIAN_PYTHON, "-c", "import numpy"], capture_output=True) \
            if os.access(DEBIAN_PYTHON, os.X_OK) else None
        if check is None or check.returncode != 0:
            self.skipTest("%s with numpy is needed (scripts/setup.sh)" % DEBIAN_PYTHON)
        script = self.write("app/main.py", "import numpy\nnumpy.linalg.solve\n")
        done = subprocess.run([DEBIAN_PYTHON, "-c", SHIPPED % PACKER_DIR, script],
                              capture_output=True, text=True, timeout=600)
        self.assertEqual(done.returncode, 0, done.stderr)
        shipped = json.loads(done.stdout)
        left = [d for d in shipped if d.startswith(("numpy/core/include/", "numpy/core/lib/",
                                                    "numpy/random/lib/",
                                                    "numpy/random/_examples/"))
                or d.endswith(".pxd") or os.path.basename(d).startswith(
                    ("_simd.", "_umath_tests.", "_rational_tests."))]
        self.assertEqual(left, [])
        for needed in ("numpy/core/_multiarray_umath.", "numpy/core/_multiarray_tests.",
                       "numpy/linalg/_umath_linalg."):
            self.assertTrue(any(d.startswith(needed) for d in shipped), needed)


if __name__ == "__main__":
    unittest.main()
