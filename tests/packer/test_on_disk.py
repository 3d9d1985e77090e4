"""The packages shipped as files on disk rather than in the PYZ:
those whose code lists their own directory, and those --on-disk names."""

import marshal
import os
import sys
import textwrap
import subprocess
import unittest

from packer_support import ScratchTestCase
from quenza import QuenzaError
from quenza.collection import collect, own_directory
from quenza.command import cli
from quenza.pipeline import assemble


LISTING = [
    ("os.listdir(os.path.dirname(__file__))", True),
    ("os.scandir(os.path.dirname(os.path.abspath(__file__)))", True),
    ("HERE = os.path.dirname(__file__)\n"
     "def names():\n    return os.listdir(HERE)", True),
    ("base = os.path.dirname(__file__)\nplugins = os.path.join(base, 'p')\n"
     "found = glob.glob(os.path.join(plugins, '*.py'))", True),
    ("for root, dirs, files in os.walk(__path__[0]):\n    pass", True),
    ("import pathlib\nnames = list(pathlib.Path(__file__).parent.iterdir())",
     True),
    ("from os import listdir\nnames = listdir(os.path.dirname(__file__))",
     True),
    # Not its own directory, or not listed.
    ("os.listdir('/etc')", False),
    ("open(os.path.join(os.path.dirname(__file__), 'data.txt'))", False),
    ("def scan(d):\n    return os.listdir(d)\n", False),
    ("print(__file__)\nos.listdir(os.getcwd())", False),
    ("this is not Python (listdir __file__", False),
]

# The import system's own loader of a module file, in the directory of mod.py
LOAD_MOD = ("import importlib.machinery as m, os\n"
            "loader = m.SourceFileLoader('mod', os.path.abspath('mod.py'))\n"
            "namespace = {}\nexec(loader.get_code('mod'), namespace)\n"
            "print(namespace['VALUE'])\n")


class OwnDirectory(ScratchTestCase):

    def test_a_listing_of_the_own_directory_is_found_in_the_code(self):
        for source, expected in LISTING:
            with self.subTest(source):
                self.assertEqual(
                    own_directory.lists_own_directory(source), expected)

    def modules(self, files):
        found = []
        for relative, text in files.items():
            self.write(relative, textwrap.dedent(text))
            stem = relative[:-len(".py")]
            is_package = stem.endswith("/__init__")
            name = stem[:-len("/__init__")] if is_package else stem
            found.append(collect.PythonModule(
                name.replace("/", "."), is_package, self.path(relative),
                relative))
        return found

    def test_the_listed_package_is_shipped_whole_and_once(self):
        modules = self.modules({
            "plug/__init__.py": "",
            "plug/loader.py": "import os\nos.listdir(os.path.dirname(__file__))\n",
            "plug/inner/__init__.py": "import os\nos.listdir(__path__[0])\n",
            "top.py": "import os\nos.listdir(os.path.dirname(__file__))\n",
            "asked/__init__.py": "",
            "plain/__init__.py": "import os\n",
        })
        # plug.inner lies inside plug; a top-level module lists the run
        # directory, which is no package's.
        self.assertEqual(assemble.on_disk_packages(modules, ["asked"]),
                         ["asked", "plug"])

    def test_a_directory_made_in_another_module_is_that_modules_package(self):
        # The directory is made from __file__ in one module and listed
        # where it is imported by name (astroid's plugin directory).
        modules = self.modules({
            "brainy/__init__.py": "from brainy.const import BRAIN\n"
                                  "for m in BRAIN.iterdir():\n    pass\n",
            "brainy/const.py": "from pathlib import Path\n"
                               "ROOT = Path(__file__).parent\n"
                               "BRAIN = ROOT / 'brain'\n",
            "brainy/brain/__init__.py": "",
            # listed in where, made in where.data: where.data is listed
            "where/__init__.py": "",
            "where/data/__init__.py": "import os\n"
                                      "HERE = os.path.dirname(__file__)\n",
            "where/loader.py": "import os\nfrom where.data import HERE as H\n"
                               "def names():\n    return os.listdir(H)\n",
            "derived/__init__.py": "from .const import ROOT\n"
                                   "PLUGINS = ROOT / 'plugins'\n"
                                   "found = list(PLUGINS.glob('*.py'))\n",
            "derived/const.py": "import os\nROOT = os.path.dirname(__file__)\n",
            # The listed name is not made from a place of the module.
            "other/__init__.py": "from other.names import SOME\n"
                                 "for m in SOME.iterdir():\n    pass\n",
            "other/names.py": "SOME = make_a_path()\nHERE = __file__\n",
        })
        self.assertEqual(assemble.on_disk_packages(modules, []),
                         ["brainy", "derived", "where.data"])

    def test_on_disk_of_a_package_not_collected_names_it_and_the_option(self):
        modules = self.modules({"plain/__init__.py": ""})
        with self.assertRaises(QuenzaError) as caught:
            assemble.on_disk_packages(modules, ["missing"])
        self.assertIn("--on-disk missing", str(caught.exception))

    def test_the_command_line_takes_on_disk_repeated(self):
        script = self.write("app.py", "")
        apps = cli.plan_build(["build", "--on-disk", "a", "--on-disk", "b.c",
                               script])
        self.assertEqual(apps[0]["on_disk"], ["a", "b.c"])

    def test_an_on_disk_module_loads_its_compiled_code_beside_its_source(self):
        # The unpacked source's time stamps are those of the unpacking:
        # the compiled file must be taken as it is, not compiled again.
        for optimize in (0, 1):
            with self.subTest(optimize=optimize):
                source = b"VALUE = 42\n"
                self.write("mod.py", "VALUE = 'changed since'\n")
                cached = self.path(assemble.cached_name("mod.py", optimize))
                self.write(os.path.relpath(cached, self.path()), "")
                with open(cached, "wb") as f:
                    f.write(assemble.unchecked_pyc(marshal.dumps(
                        compile(source, "mod.py", "exec")), source))
                flags = ["-O"] if optimize else []
                done = subprocess.run(
                    [sys.executable, "-I", "-B"] + flags + ["-c", LOAD_MOD],
                    cwd=self.path(), capture_output=True, text=True)
                self.assertEqual(done.stdout, "42\n", done.stderr)


if __name__ == "__main__":
    unittest.main()
