"""The packages shipped as .pyc files on disk rather than in the PYZ:
those whose code lists their own directory, and those --on-disk names."""

import importlib.machinery
import marshal
import textwrap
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

    def test_a_sourceless_pyc_loads_with_the_import_system(self):
        code = compile("VALUE = 42\n", "mod.py", "exec")
        self.write("mod.pyc", "")
        with open(self.path("mod.pyc"), "wb") as f:
            f.write(assemble.sourceless_pyc(marshal.dumps(code)))
        loader = importlib.machinery.SourcelessFileLoader(
            "mod", self.path("mod.pyc"))
        namespace = {}
        exec(loader.get_code("mod"), namespace)
        self.assertEqual(namespace["VALUE"], 42)


if __name__ == "__main__":
    unittest.main()
