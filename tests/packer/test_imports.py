"""Each of the packer's build-time modules imports on its own, in a fresh
interpreter: no module works only because another was imported first. (The
direction of the imports between modules and rooms is checked by
tools/import_graph.py.)"""

import os
import subprocess
import sys
import unittest

from packer_support import PACKER_DIR

PACKAGE_DIR = os.path.join(PACKER_DIR, "quenza")
# Programs, not library modules: importing them runs them; and the code that
# runs inside the packed application, which the build never imports.
NOT_IMPORTED = {"quenza.__main__"}
IN_APP_ROOM = "quenza.runtime"


def module_names():
    """The dotted names of the packer's build-time modules."""
    names = []
    for folder, dirs, files in os.walk(PACKAGE_DIR):
        dirs[:] = sorted(d for d in dirs if d.isidentifier())
        package = os.path.relpath(folder, PACKER_DIR).replace(os.sep, ".")
        if not os.path.isfile(os.path.join(folder, "__init__.py")):
            continue
        for name in sorted(files):
            if name.endswith(".py") and name[:-3].isidentifier():
                module = package if name == "__init__.py" else (
                    package + "." + name[:-3])
                names.append(module)
    return [n for n in names if n not in NOT_IMPORTED
            and not n.startswith(IN_APP_ROOM + ".")]


class ImportTest(unittest.TestCase):
    def test_every_module_imports_on_its_own(self):
        names = module_names()
        self.assertIn("quenza.command.cli", names)
        self.assertIn("quenza.collection.graph", names)
        for name in names:
            with self.subTest(module=name):
                done = subprocess.run(
                    [sys.executable, "-c", "import " + name],
                    cwd=PACKER_DIR, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, universal_newlines=True,
                    timeout=60)
                self.assertEqual(done.returncode, 0, done.stderr)


if __name__ == "__main__":
    unittest.main()
