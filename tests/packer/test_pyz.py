import json
import marshal
import os
import sys
import textwrap
import unittest

import packer_support
from packer_support import ScratchTestCase, run
from quenza import QuenzaError
from quenza.collection import collect
from quenza.compiled import pyz
from quenza.compiled.compiler import bootstrap_code


def code(source, filename):
    return compile(textwrap.dedent(source), filename, "exec")


class PyzFormatTest(unittest.TestCase):
    def test_round_trip(self):
        modules = [("pkg", True, code("X = 1", "pkg/__init__.py")),
                   ("pkg.mod", False, code("Y = 2", "pkg/mod.py"))]
        data = pyz.build_pyz(modules)
        index = pyz.read_pyz_index(data)
        self.assertEqual(sorted(index), ["pkg", "pkg.mod"])
        self.assertTrue(index["pkg"][0])
        self.assertFalse(index["pkg.mod"][0])
        namespace = {}
        exec(pyz.read_pyz_member(data, index, "pkg.mod"), namespace)
        self.assertEqual(namespace["Y"], 2)

    def test_sources_and_the_script_follow_the_index_unseen_by_index_readers(self):
        modules = [("pkg", True, code("X = 1", "pkg/__init__.py"))]
        script = code("print('hi')", "app.py")
        data = pyz.build_pyz(modules, {"pkg": "X = 1\n", "__main__": "print('h\u00e9')\n"},
                             main=script)
        self.assertEqual(pyz.read_pyz_index(data), pyz.read_pyz_index(pyz.build_pyz(modules)))
        extension = pyz.read_pyz_extension(data)
        offset, length = extension["source"]["__main__"]
        self.assertEqual(data[offset:offset + length].decode(), "print('h\u00e9')\n")
        offset, length = extension["main"]
        self.assertEqual(marshal.loads(data[offset:offset + length]).co_filename, "app.py")
        self.assertEqual(pyz.read_pyz_extension(pyz.build_pyz(modules)), {})

    def test_rejects_foreign_data_and_duplicates(self):
        good = pyz.build_pyz([("m", False, code("", "m.py"))])
        index_length = int.from_bytes(good[12:16], "big")

        def with_index(index_bytes):
            return (good[:12] + len(index_bytes).to_bytes(4, "big") +
                    good[16:-index_length] + index_bytes)

        for bad in [b"", b"XPYZ" + good[4:], good[:4] + b"\0\0\0\0" + good[8:],
                    good[:8] + b"\xff\xff\xff\xff" + good[12:],
                    # an index inside the data that does not unmarshal, is
                    # cut short, or is not a table of modules
                    with_index(b"\xff" * index_length),
                    with_index(good[-index_length:-1]),
                    with_index(marshal.dumps([1, 2])),
                    with_index(marshal.dumps({"m": 1}))]:
            with self.assertRaises(QuenzaError):
                pyz.read_pyz_index(bad)
        with self.assertRaises(QuenzaError):
            pyz.build_pyz([("m", False, code("", "m.py"))] * 2)
        other_python = good[:4] + b"\0\0\r\n" + good[8:]
        self.assertEqual(list(pyz.read_pyz_index(other_python,
                                                 same_python=False)), ["m"])


# Runs in a fresh interpreter the way the bootloader starts the application:
# _ZEBPASS set, the bootstrap executed as a module, then the PYZ item
# appended to sys.path.
RUNNER = r"""
import json, marshal, sys, traceback, types
home, bootstrap, item, script = sys.argv[1:5]
sys._ZEBPASS = home
module = types.ModuleType("qnz_bootstrap")
sys.modules["qnz_bootstrap"] = module
with open(bootstrap, "rb") as f:
    exec(marshal.loads(f.read()), module.__dict__)
sys.path.append(item)
exec(compile(script, "script.py", "exec"), {"__name__": "__main__"})
"""

APP_SCRIPT = r"""
import importlib, json, pkgutil, sys, traceback
import app
import app.sub.leaf as leaf
late = importlib.import_module("app.late")
result = {
    "frozen": sys.frozen,
    "app_file": app.__file__, "app_path": app.__path__,
    "leaf_file": leaf.__file__, "leaf_value": leaf.VALUE,
    "late": late.NAME, "data": pkgutil.get_data("app", "data.txt").decode(),
    "ext": app.fast.sqrt(16.0), "ext_file": app.fast.__file__,
}
result["submodules"] = sorted(m.name for m in pkgutil.iter_modules(app.__path__))
import importlib.resources as resources
result["resource"] = resources.read_binary("app", "data.txt").decode()
if hasattr(resources, "files"):
    result["files"] = resources.files("app").joinpath("data.txt").read_text()
try:
    importlib.import_module("app.missing")
except ImportError as e:
    result["missing"] = type(e).__name__
try:
    app.fail()
except ZeroDivisionError:
    frames = traceback.extract_tb(sys.exc_info()[2])
    result["trace"] = [(f.filename, f.lineno) for f in frames]
print(json.dumps(result))
"""


class BootstrapImporterTest(ScratchTestCase):
    def _write_pyz_file(self, modules, prefix=b"P" * 333):
        path = self.path("exe")
        with open(path, "wb") as f:
            f.write(prefix)
            f.write(pyz.build_pyz(modules))
        return path, len(prefix)

    def _bootstrap(self):
        import marshal
        return self.write("qnz_bootstrap.code",
                          marshal.dumps(bootstrap_code()))

    def _run(self, home, item, script):
        done = run([sys.executable, "-I", "-S", "-c", RUNNER, home,
                    self._bootstrap(), item, script])
        return done

    def test_packages_relative_imports_files_and_tracebacks(self):
        math_ext = collect.extension_module("math")
        if math_ext is None:
            self.skipTest("math is built into this interpreter")
        modules = [
            ("app", True, code("""\
                from . import math as fast
                def fail():
                    return 1 / 0
                """, "app/__init__.py")),
            ("app.sub", True, code("", "app/sub/__init__.py")),
            ("app.sub.leaf", False, code("""\
                from ..late import NAME
                VALUE = NAME + "!"
                """, "app/sub/leaf.py")),
            ("app.late", False, code("NAME = 'late'", "app/late.py")),
        ]
        exe, offset = self._write_pyz_file(modules)
        home = self.path("home")
        self.write("home/app/data.txt", "package data")
        # an extension module unpacked into the package's directory
        with open(math_ext.source, "rb") as f:
            self.write("home/app/" + os.path.basename(math_ext.source),
                       f.read())
        done = self._run(home, "%s?%d" % (exe, offset), APP_SCRIPT)
        self.assertEqual(done.returncode, 0, done.stderr)
        result = json.loads(done.stdout)
        self.assertEqual(result["frozen"], True)
        self.assertEqual(result["app_file"], home + "/app/__init__.py")
        self.assertEqual(result["app_path"], [home + "/app"])
        self.assertEqual(result["leaf_file"], home + "/app/sub/leaf.py")
        self.assertEqual(result["leaf_value"], "late!")
        self.assertEqual(result["late"], "late")
        self.assertEqual(result["data"], "package data")
        self.assertEqual(result["resource"], "package data")
        if sys.version_info >= (3, 9):
            self.assertEqual(result["files"], "package data")
        # The extension module on disk is the package's submodule too, as
        # in the unpacked directory.
        self.assertEqual(result["submodules"], ["late", "math", "sub"])
        self.assertEqual(result["ext"], 4.0)
        self.assertEqual(result["ext_file"], home + "/app/" +
                         os.path.basename(math_ext.source))
        self.assertEqual(result["missing"], "ModuleNotFoundError")
        # Code objects are named by __file__ once loaded.
        self.assertEqual(result["trace"][-1], [home + "/app/__init__.py", 3])

    def test_imports_go_on_after_the_archive_descriptor_is_closed(self):
        # A daemon closes every descriptor and the next file it opens takes
        # the archive's number: later imports still read the archive.
        modules = [("first", False, code("A = 1", "first.py")),
                   ("second", False, code("B = 2", "second.py")),
                   ("third", False, code("C = 3", "third.py"))]
        exe, offset = self._write_pyz_file(modules)
        other = self.write("other.bin", b"\xff" * 4096)
        script = ("import os, first\n"
                  "os.closerange(3, 4096)\n"
                  "stream = open(%r, 'rb')\n"
                  "import second\n"
                  "os.closerange(3, 4096)\n"
                  "import third\n"
                  "print(first.A + second.B + third.C)\n" % other)
        done = self._run(self.tmp, "%s?%d" % (exe, offset), script)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.strip(), "6")

    def test_item_that_is_not_a_pyz_is_left_to_other_finders(self):
        exe, offset = self._write_pyz_file([], prefix=b"")
        script = ("import sys\n"
                  "try:\n    import nothing_here\n"
                  "except ImportError as e:\n    print(type(e).__name__)\n")
        for item in ["%s?%d" % (exe, offset + 1), self.path("no-such?0"),
                     self.path("plain-dir")]:
            with self.subTest(item=item):
                done = self._run(self.tmp, item, script)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout.strip(), "ModuleNotFoundError")


if __name__ == "__main__":
    unittest.main()


# Loads the bootstrap in a fresh interpreter and prints what child_command
# makes of each argument list given as JSON.
CHILD_COMMANDS = r"""
import json, marshal, sys, types
sys._ZEBPASS = "/nonexistent"
module = types.ModuleType("qnz_bootstrap")
with open(sys.argv[1], "rb") as f:
    exec(marshal.loads(f.read()), module.__dict__)
print(json.dumps([module.child_command(argv) for argv in json.loads(sys.argv[2])]))
"""

TRACKER = "from multiprocessing.resource_tracker import main;main(7)"
FORKSERVER = ("from multiprocessing.forkserver import main; main(5, 6, ['__main__'], "
              "**{'sys_path': ['/a', \"b'c\"], 'main_path': '/x/app.py'})")
SPAWN = "from multiprocessing.spawn import spawn_main; spawn_main(tracker_fd=4, pipe_handle=9)"
# The forkserver's line from 3.14 (and late 3.13 releases): the words after
# the code are the application's argv, and the key's descriptor is named.
FORKSERVER_ARGV = ("import sys; from multiprocessing.forkserver import main; main(5, 6, "
                   "['__main__'], sys_argv=sys.argv[1:], **{'main_path': '/x/app.py', "
                   "'authkey_r': 8})")


class ChildCommandTest(ScratchTestCase):
    """Which command lines the bootstrap takes as multiprocessing's: exactly
    the forms multiprocessing writes, and nothing the application could
    mean for itself."""

    CASES = [
        (["--multiprocessing-fork", "tracker_fd=5", "pipe_handle=7"],
         ["fork", {"tracker_fd": 5, "pipe_handle": 7}]),
        (["--multiprocessing-fork", "parent_pid=None", "pipe_handle=3"],
         ["fork", {"parent_pid": None, "pipe_handle": 3}]),
        (["-B", "-S", "-I", "-c", TRACKER], ["code", TRACKER, []]),
        (["-OO", "-bb", "-Wignore", "-W", "error", "-X", "dev", "-Xutf8", "-c", TRACKER],
         ["code", TRACKER, []]),
        (["-c", FORKSERVER], ["code", FORKSERVER, []]),
        (["-I", "-c", SPAWN, "--multiprocessing-fork"],
         ["code", SPAWN, ["--multiprocessing-fork"]]),
        (["-c", FORKSERVER_ARGV, "/app/exe", "--flag"],
         ["code", FORKSERVER_ARGV, ["/app/exe", "--flag"]]),
        # The application's own command lines.
        (["--multiprocessing-fork", "pipe_handle=x"], None),
        (["--multiprocessing-fork", "pipe_handle"], None),
        (["-c", "print(1)"], None),
        (["-c", TRACKER + "; import os"], None),
        (["-c", TRACKER.replace("main(7)", "main(__import__('os').system('x'))")], None),
        (["-c", "from multiprocessing.resource_tracker import main as m;m(7)"], None),
        (["-c", "from multiprocessing.util import main;main(7)"], None),
        (["--verbose", "-c", TRACKER], None),
        (["-c", FORKSERVER_ARGV.replace("import sys", "import os")], None),
        (["-c", FORKSERVER_ARGV.replace("sys.argv[1:]", "sys.argv[0:]")], None),
        (["-c", FORKSERVER_ARGV.replace("sys_argv=", "preload=")], None),
        (["-c", FORKSERVER.replace("main(5,", "main(sys.argv,")], None),
        (["-c"], None),
        (["app-argument", "-c", TRACKER], None),
        ([], None),
    ]

    def test_only_multiprocessings_forms_are_recognised(self):
        from quenza.compiled.compiler import bootstrap_code
        code_file = self.write("bootstrap.code", marshal.dumps(bootstrap_code()))
        argvs = [["/app/exe"] + args for args, _ in self.CASES]
        done = run([sys.executable, "-I", "-S", "-c", CHILD_COMMANDS, code_file,
                    json.dumps(argvs)])
        self.assertEqual(done.returncode, 0, done.stderr)
        for (args, expected), got in zip(self.CASES, json.loads(done.stdout)):
            self.assertEqual(got, expected, args)
