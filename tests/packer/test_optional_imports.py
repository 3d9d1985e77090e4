"""Imports that a build does not follow: an optional integration a rule
names (collected still when something else imports it), the names of a
virtual package such as six.moves (only those the code uses), and a branch
that no supported Python takes (`if sys.version_info < (3, 0):`). The
fixtures are packages of our own; the last tests collect real libraries
(Pillow, six, requests) with Debian's Python."""

import ast
import json
import os
import subprocess
import sys
import textwrap
import unittest
from unittest import mock

from packer_support import PACKER_DIR, ScratchTestCase
from quenza.collection import collect, imports

VIEWER = {
    # an image library with an optional GUI integration, as Pillow's
    # ImageQt: imported inside a function, and importing the toolkit
    "lib/viewer/__init__.py": "def to_gui(image):\n"
                              "    from . import gui\n"
                              "    return gui.convert(image)\n",
    "lib/viewer/gui.py": "import toolkit\n"
                         "def convert(image):\n    return image\n",
    "lib/viewer/plugin.py": "def show():\n    import viewer.gui\n",
    "lib/toolkit/__init__.py": "import json\n",
    "rules/viewer.py": "def hook(rules):\n"
                       "    rules.optional_imports('viewer', 'viewer.gui')\n"
                       "    rules.optional_imports('viewer.gui', 'toolkit')\n",
}

COMPAT = {
    # a six-like library: compat.moves.NAME is served by its own importer
    "lib/compat/__init__.py": "moves = None\n",
    "rules/compat.py": "def hook(rules):\n"
                       "    rules.virtual_package('compat.moves', {\n"
                       "        'queue': ['queue'], 'tkinter': ['tkinter'],\n"
                       "        'xmlrpc_server': ['xmlrpc.server'],\n"
                       "        'urllib.parse': ['urllib.parse'],\n"
                       "        'urllib': ['urllib.parse', 'urllib.error']})\n",
}


class CollectCase(ScratchTestCase):
    def collect(self, files, script):
        for relative, content in files.items():
            self.write(relative, content)
        self.write("app/main.py", script)
        with mock.patch.object(sys, "path", [self.path("lib")] + sys.path):
            found = collect.collect(self.path("app/main.py"),
                                    hooks_dirs=[self.path("rules")])
        return found, {m.name for m in found.modules} | \
            {e.name for e in found.extensions}


class OptionalIntegrationTest(CollectCase):
    def test_named_imports_are_left_to_the_application(self):
        cases = [
            # (the application's imports, modules in, modules out)
            ("import viewer\n", {"viewer"}, {"viewer.gui", "toolkit"}),
            ("import viewer, viewer.plugin\n", {"viewer.plugin"},
             {"viewer.gui", "toolkit"}),
            # the application imports the integration: it comes, but not
            # the toolkit it tries
            ("import viewer.gui\n", {"viewer.gui"}, {"toolkit"}),
            ("import viewer.gui, toolkit\n", {"viewer.gui", "toolkit"},
             set()),
            ("from viewer import gui\nimport toolkit\n",
             {"viewer.gui", "toolkit"}, set()),
        ]
        for script, wanted, unwanted in cases:
            with self.subTest(script=script):
                found, names = self.collect(VIEWER, script)
                self.assertLessEqual(wanted | {"viewer"}, names)
                self.assertFalse(unwanted & names, unwanted & names)
                self.assertFalse({"viewer.gui", "toolkit"} &
                                 set(found.graph.missing))

    def test_report_lists_what_was_not_followed(self):
        found, _ = self.collect(VIEWER, "import viewer\n")
        self.assertIn("viewer.gui", found.graph.not_followed)
        self.assertEqual({u.importer for u in
                          found.graph.not_followed["viewer.gui"]},
                         {"viewer"})


class VirtualPackageTest(CollectCase):
    def test_only_the_names_the_code_uses_bring_modules(self):
        cases = [
            ("from compat.moves import queue\n", {"queue"}),
            ("import compat.moves.queue\n", {"queue"}),
            ("from compat.moves.urllib.parse import quote\n",
             {"urllib.parse"}),
            ("from compat.moves import urllib\n",
             {"urllib.parse", "urllib.error"}),
            # reached by attribute, under the name an import binds
            ("import compat\nq = compat.moves.queue.Queue()\n", {"queue"}),
            ("import compat\n"
             "def f():\n    return compat.moves.urllib.parse.quote('x')\n",
             {"urllib.parse"}),
            ("import compat\n", set()),
        ]
        never = {"tkinter", "xmlrpc.server"}
        for script, wanted in cases:
            with self.subTest(script=script):
                found, names = self.collect(COMPAT, script)
                self.assertLessEqual(wanted | {"compat"}, names)
                self.assertFalse(never & names, never & names)
                self.assertFalse([m for m in found.graph.missing
                                  if m.startswith("compat.moves")],
                                 found.graph.missing)

    def test_a_name_used_before_the_package_is_known_still_counts(self):
        # The first module that uses the virtual package is scanned before
        # the rules of the package run.
        files = dict(COMPAT, **{
            "lib/early.py": "from compat.moves import queue\nimport compat\n"})
        _, names = self.collect(files, "import early\n")
        self.assertIn("queue", names)


class VersionGuardTest(unittest.TestCase):
    def imported(self, source):
        tree = ast.parse(textwrap.dedent(source))
        return {r.name for r in imports.scan(tree, library=True).imports}

    def test_branches_no_supported_python_takes(self):
        py2 = "PY2 = sys.version_info[0] == 2\nPY3 = sys.version_info[0] == 3\n"
        cases = [
            # (test, body followed, else followed)
            ("sys.version_info < (3, 0)", False, True),
            ("sys.version_info[0] == 2", False, True),
            ("sys.version_info.major < 3", False, True),
            ("sys.version_info >= (3,)", True, False),
            ("sys.version_info[:2] < (3, 8)", False, True),
            ("sys.version_info < (3, 8)", False, True),
            ("sys.version_info >= (3, 8)", True, False),
            ("not sys.version_info >= (3, 0)", False, True),
            ("sys.version_info > (2, 7) and sys.version_info[0] >= 3", True,
             False),
            ("PY2", False, True),
            ("not PY3", False, True),
            ("six.PY2", False, True),
            ("six.PY3", True, False),
            # true on some supported Pythons only, or not the version alone
            ("sys.version_info >= (3, 10)", True, True),
            ("sys.version_info < (3, 8, 2)", True, True),
            ("sys.platform == 'win32'", True, True),
            ("PY2 or other", True, True),
            ("sys.version_info[0] == 2 or DEBUG", True, True),
        ]
        for test, body, orelse in cases:
            with self.subTest(test=test):
                found = self.imported(
                    "import sys, six\n" + py2 +
                    "if %s:\n    import in_body\nelse:\n    import in_else\n"
                    % test)
                self.assertEqual(("in_body" in found, "in_else" in found),
                                 (body, orelse))

    def test_names_bound_twice_or_in_functions(self):
        cases = [
            ("PY2 = sys.version_info[0] == 2\nPY2 = True\n"
             "if PY2:\n    import followed\n", True),
            ("from six import PY2\nif PY2:\n    import followed\n", False),
            ("def f():\n    if sys.version_info < (3,):\n"
             "        import followed\n", False),
            ("if sys.version_info[0] == 2:\n    pass\n"
             "elif sys.version_info < (3, 8):\n    import followed\n", False),
        ]
        for source, followed in cases:
            with self.subTest(source=source):
                found = self.imported("import sys\n" + source)
                self.assertEqual("followed" in found, followed)


# Debian's Python with Pillow, six and requests, packed the way the real
# applications are.
DEBIAN_PYTHON = "/usr/bin/python3.11"
COLLECT = """
import json, sys
sys.path.insert(0, %r)
from quenza.collection import collect
found = collect.collect(sys.argv[1])
print(json.dumps(sorted({m.name for m in found.modules} |
                        {e.name for e in found.extensions})))
"""


class RealLibrariesTest(ScratchTestCase):
    def collect_real(self, script, needs):
        check = subprocess.run([DEBIAN_PYTHON, "-c", "import " + needs],
                               capture_output=True) \
            if os.access(DEBIAN_PYTHON, os.X_OK) else None
        if check is None or check.returncode != 0:
            self.skipTest("%s with %s is needed (scripts/setup.sh)"
                          % (DEBIAN_PYTHON, needs))
        path = self.write("app/main.py", script)
        done = subprocess.run([DEBIAN_PYTHON, "-c", COLLECT % PACKER_DIR,
                               path], capture_output=True, text=True,
                              timeout=600)
        self.assertEqual(done.returncode, 0, done.stderr)
        return set(json.loads(done.stdout))

    def test_real_libraries_carry_only_what_runs(self):
        cases = [
            # (script, libraries it needs, modules in, modules out)
            ("from PIL import Image\n", "PIL", {"PIL.Image", "PIL.PngImagePlugin"},
             {"PyQt5", "PySide2", "PIL.ImageQt", "PIL.ImageTk", "numpy",
              "tkinter", "cffi"}),
            ("from PIL import Image, ImageTk\n", "PIL, tkinter",
             {"PIL.ImageTk", "tkinter", "_tkinter"}, {"PyQt5", "numpy"}),
            ("import six\nfrom six.moves import queue\n", "six", {"queue"},
             {"tkinter", "dbm", "xmlrpc.server", "http.server"}),
            ("import numpy\n", "numpy", {"numpy.linalg"},
             {"pytest", "scipy", "hypothesis"}),
            ("import cffi\nffi = cffi.FFI()\n", "cffi", {"_cffi_backend"},
             {"setuptools", "distutils"}),
            ("import matplotlib\nmatplotlib.use('agg')\n"
             "import matplotlib.pyplot\n", "matplotlib",
             {"matplotlib.backends.backend_agg"},
             {"PyQt5", "PySide2", "gi", "tkinter", "IPython", "pytest",
              "matplotlib.backends.backend_qt", "matplotlib.backends.backend_gtk3"}),
            ("import requests\n", "requests",
             {"urllib3", "http.client", "idna"},
             {"cryptography", "OpenSSL", "urllib3.contrib.pyopenssl",
              "tkinter", "dbm"}),
        ]
        for script, needs, wanted, unwanted in cases:
            with self.subTest(script=script):
                names = self.collect_real(script, needs)
                self.assertLessEqual(wanted, names, wanted - names)
                self.assertFalse(unwanted & names, unwanted & names)


if __name__ == "__main__":
    unittest.main()
