"""What the packer does with awkward inputs: files that are not regular
files, symbolic link loops, very deep trees, files larger than the archive
format holds, an interpreter that is not CPython, option values no start
could take, and failures in the middle of a build."""

import io
import os
import socket
import subprocess
import sys
import unittest
from unittest import mock

from packer_support import QUENZA, ScratchTestCase, run
from quenza import QuenzaError
from quenza.collection import collect
from quenza.format import archive, names
from quenza.native import interpreter
from quenza.pipeline.build import build
from quenza.pipeline.assemble import make_bundle
from quenza.options.build_options import BuildOptions, check_options

APP = {
    "main.py": "import shop\nprint(shop.VALUE)\n",
    "shop/__init__.py": "VALUE = 1\n",
    "shop/rates.csv": "a,b\n",
}
# A build that hangs is a failure: each CLI run has this long.
BUILD_TIMEOUT = 120


class InputsTestCase(ScratchTestCase):
    def make_app(self):
        for relative, content in APP.items():
            self.write("app/" + relative, content)
        return self.path("app", "main.py")

    def quenza(self, *args):
        try:
            return subprocess.run(
                [sys.executable, QUENZA, "build", "--python", sys.executable,
                 "--bootloader", self.fake_bootloader(),
                 "--distpath", self.path("dist")] + list(args),
                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                stdin=subprocess.DEVNULL, universal_newlines=True,
                timeout=BUILD_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.fail("the build of %s hangs" % (args,))

    def names(self, exe):
        return [e.name for e in archive.read_archive(exe).toc]


def make_fifo(path):
    os.mkfifo(path)


def make_socket(path):
    server = socket.socket(socket.AF_UNIX)
    server.bind(path)
    server.close()  # the socket file stays


class SpecialFileTest(InputsTestCase):
    """A FIFO or socket is left out with a warning, never opened."""

    def test_special_files_in_package_and_data_directories(self):
        script = self.make_app()
        self.write("extra/sub/kept.txt", "kept")
        made = []
        for kind, make in [("FIFO", make_fifo), ("socket", make_socket)]:
            for where in ["app/shop/%s.dat", "app/shop/%s.py",
                          "app/shop/data/%s", "extra/%s", "extra/sub/%s.py"]:
                path = self.path(*(where % ("special_" + kind)).split("/"))
                os.makedirs(os.path.dirname(path), exist_ok=True)
                make(path)
                made.append((kind, path))
        done = self.quenza("--add-data", self.path("extra"), script)
        self.assertEqual(done.returncode, 0, done.stderr)
        for kind, path in made:
            with self.subTest(path=path):
                self.assertIn("warning: leaving out %s: it is a %s"
                              % (path, kind), done.stderr)
        names = self.names(self.path("dist", "main"))
        self.assertIn("extra/sub/kept.txt", names)
        self.assertIn("shop/rates.csv", names)
        self.assertFalse([n for n in names if "special" in n], names)

    def test_special_file_named_by_add_data_is_refused(self):
        script = self.make_app()
        fifo = self.path("pipe")
        os.mkfifo(fifo)
        done = self.quenza("--add-data", fifo + ":conf/pipe", script)
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn("%s is a FIFO, not a file or a directory" % fifo,
                      done.stderr)

    def test_file_replaced_by_a_fifo_after_collection_is_not_opened(self):
        options = BuildOptions(script=self.make_app(),
                               bootloader=self.fake_bootloader(),
                               distpath=self.path("dist"))
        bundle = make_bundle(options)
        rates = self.path("app", "shop", "rates.csv")
        os.unlink(rates)
        os.mkfifo(rates)
        for onedir in (False, True):
            with self.subTest(onedir=onedir):
                options.onedir = onedir
                with mock.patch("quenza.pipeline.build.make_bundle",
                                lambda o, *reporter: bundle):
                    with self.assertRaises(QuenzaError) as caught:
                        build(options)
                self.assertEqual(str(caught.exception),
                                 "cannot read %s: it is a FIFO" % rates)


class TreeShapeTest(InputsTestCase):
    def test_symlink_loops_end(self):
        script = self.make_app()
        self.write("extra/a/file.txt", "x")
        os.symlink("..", self.path("extra", "a", "up"))  # data loop
        os.symlink(".", self.path("app", "shop", "again"))  # package loop
        os.symlink("../../extra", self.path("app", "shop", "linked"))
        os.symlink("a", self.path("extra", "same"))  # a second way in
        done = self.quenza("--add-data", self.path("extra"), script)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("not entering %s" % self.path("extra", "a", "up"),
                      done.stderr)
        self.assertIn("not entering %s" % self.path("app", "shop", "again"),
                      done.stderr)
        names = self.names(self.path("dist", "main"))
        # a link to a directory outside the loop is followed
        self.assertIn("shop/linked/a/file.txt", names)
        self.assertIn("extra/a/file.txt", names)
        self.assertIn("extra/same/file.txt", names)  # not a loop: taken
        self.assertFalse([n for n in names if "/up/" in n or "again" in n],
                         names)

    def test_deep_trees_are_walked_whole(self):
        depth = 1200
        script = self.make_app()
        for top in ("deep", "app/shop/static"):
            path = self.path(*top.split("/"))
            # os.makedirs and shutil.rmtree recurse once a level
            self.addCleanup(subprocess.run, ["rm", "-rf", path])
            for _ in range(depth + 1):
                os.mkdir(path)
                path = os.path.join(path, "d")
            with open(os.path.join(os.path.dirname(path), "leaf.txt"),
                      "w") as f:
                f.write("leaf")
        done = self.quenza("--add-data", self.path("deep"), script)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("Traceback", done.stderr)
        names = self.names(self.path("dist", "main"))
        self.assertIn("deep/" + "d/" * depth + "leaf.txt", names)
        self.assertIn("shop/static/" + "d/" * depth + "leaf.txt", names)


    def test_a_deep_tree_costs_a_few_stat_calls_a_level(self):
        # Each directory is looked at once, with the directories above it
        # carried along; looking up every ancestor of every directory for a
        # symbolic link loop made a deep tree's walk quadratic.
        depth = 300
        path = self.write("pkg/__init__.py", "")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.path("pkg")])
        path = os.path.dirname(path)
        for _ in range(depth):
            path = os.path.join(path, "d")
            os.mkdir(path)
        self.write("pkg/" + "d/" * depth + "leaf.txt", "leaf")
        with mock.patch("os.stat", wraps=os.stat) as counted:
            found = collect.package_data(self.path("pkg"), "pkg")
        self.assertEqual([dest for _, dest in found],
                         ["pkg/" + "d/" * depth + "leaf.txt"])
        self.assertLess(counted.call_count, 4 * depth)

class LargeFileTest(InputsTestCase):
    def test_file_larger_than_an_entry_is_refused_naming_it(self):
        big = self.path("big.bin")
        with open(big, "wb") as f:
            f.truncate(1 << 32)  # sparse: no block is written
        for extra in ([], ["--compress", "0"], ["--compress", "9"]):
            with self.subTest(extra=extra):
                done = self.quenza("--add-data", big, *extra,
                                   self.make_app())
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn("quenza: error: %s is 4294967296 bytes" % big,
                              done.stderr)
                self.assertFalse(os.path.exists(self.path("dist", "main")))

    def test_stored_file_that_overflows_the_archive_is_refused_first(self):
        half = self.path("half.bin")
        with open(half, "wb") as f:
            f.truncate(1 << 31)
        entries = [archive.Entry("one", "x", source=half),
                   archive.Entry("two", "x", source=half)]
        out = io.BytesIO()
        with self.assertRaises(QuenzaError) as caught:
            archive.write_archive(out, [archive.Entry("small", "x", b"abc")] +
                                  entries, 311, "libpython3.11.so.1.0")
        self.assertIn("at entry two (from %s" % half, str(caught.exception))
        self.assertLess(out.tell(), (1 << 31) + 4096)  # "two" never written

    def test_files_are_streamed_compressed_or_stored(self):
        text = self.write("text.txt", "the same line\n" * 100000)
        noise = self.write("noise.bin", os.urandom(300000))
        out = io.BytesIO()
        archive.write_archive(out, [
            archive.Entry("text", "x", source=text, compress_level=6),
            archive.Entry("noise", "x", source=noise, compress_level=6)],
            311, "libpython3.11.so.1.0")
        path = self.write("archive.bin", out.getvalue())
        info = archive.read_archive(path)
        for entry, source in zip(info.toc, (text, noise)):
            with open(source, "rb") as f:
                self.assertEqual(archive.read_entry_data(info, entry),
                                 f.read())
        files = [e for e in info.toc if e.type_code != names.TYPE_DIGESTS]
        self.assertEqual([e.compressed for e in files], [True, False])
        # The digests of streamed data are those of the whole files.
        self.assertEqual(archive.verify_entries(info), (2, []))


class InterpreterTest(InputsTestCase):
    def test_not_a_supported_cpython_is_refused_having_run_it(self):
        script = self.make_app()
        cases = [("/bin/true", "is not a Python interpreter"),
                 ("/bin/false", "(exit status 1)"),
                 ("/bin/echo", "is not a Python interpreter"),
                 # ls takes -c and complains about the probe as a file name
                 ("/bin/ls", "is not a Python interpreter: it did not run "
                             "a line of Python (exit status 2)")]
        for path in self.pyenv_pythons(("2.7", "3.6")):
            cases.append((path, "is not supported"))
        if len(cases) == 3:
            with self.subTest(python="an unsupported CPython"):
                self.skipTest("no CPython 2.7 or 3.6 under pyenv")
        for python, said in cases:
            with self.subTest(python=python):
                done = run([sys.executable, QUENZA, "build", "--python",
                            python, "--bootloader", self.fake_bootloader(),
                            "--distpath", self.path("dist"), script],
                           stdin=subprocess.DEVNULL)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(python, done.stderr)
                self.assertIn(said, done.stderr)
                self.assertNotIn("sys.version_info", done.stderr)
                self.assertFalse(os.path.exists(self.path("dist")))

    def test_another_implementation_running_the_packer_is_refused(self):
        with mock.patch.object(interpreter.sys.implementation, "name",
                               "pypy"):
            with self.assertRaises(QuenzaError) as caught:
                interpreter.check_python_version()
        self.assertIn("pypy, not CPython", str(caught.exception))

    def test_a_free_threaded_build_is_refused_naming_why(self):
        real = interpreter.sysconfig.get_config_var
        values = {"Py_GIL_DISABLED": 1, "INSTSONAME": "libpython3.13t.so.1.0"}
        with mock.patch.object(interpreter.sysconfig, "get_config_var",
                               lambda name: values.get(name, real(name))), \
                mock.patch.object(interpreter.sys, "version_info", (3, 13, 1)):
            with self.assertRaises(QuenzaError) as caught:
                interpreter.check_python_version()
        self.assertIn("free-threaded build of Python 3.13 "
                      "(libpython3.13t.so.1.0)", str(caught.exception))

    @staticmethod
    def pyenv_pythons(versions):
        try:
            root = subprocess.run(["pyenv", "root"], stdout=subprocess.PIPE,
                                  universal_newlines=True).stdout.strip()
        except OSError:
            return []
        found = []
        top = os.path.join(root, "versions")
        for entry in sorted(os.listdir(top)) if os.path.isdir(top) else ():
            if entry.rpartition(".")[0] in versions:
                found.append(os.path.join(top, entry, "bin", "python"))
        return [p for p in found if os.access(p, os.X_OK)]


class OptionValueTest(InputsTestCase):
    def check(self, text):
        check_options(BuildOptions(script=self.path("main.py"),
                                   python_options=[text]))

    def test_values_no_start_could_take_are_refused(self):
        refused = ["hash_seed=abc", "hash_seed=99999999999", "hash_seed=-1",
                   "hash_seed= 5", "hash_seed", "hash_seed=4294967296",
                   "X utf8=2", "X tracemalloc=many",
                   "X int_max_str_digits=abc"]
        if sys.version_info >= (3, 11):
            refused.append("X frozen_modules=maybe")
        for text in refused:
            with self.subTest(text=text):
                with self.assertRaises(QuenzaError) as caught:
                    self.check(text)
                self.assertIn(repr(text), str(caught.exception))

    def test_values_that_start_are_taken(self):
        for text in ["hash_seed=0", "hash_seed 42", "hash_seed=4294967295",
                     "X utf8", "X utf8=0", "X dev", "X importtime",
                     "X tracemalloc=5", "X int_max_str_digits=1000",
                     "W ignore", "v", "O"]:
            with self.subTest(text=text):
                with mock.patch("sys.stderr", new=io.StringIO()) as said:
                    self.check(text)
                self.assertEqual(said.getvalue(), "")

    def test_x_name_this_python_does_not_define_is_a_warning(self):
        with mock.patch("sys.stderr", new=io.StringIO()) as said:
            self.check("X no_such_option=1")
        self.assertIn("defines no -X no_such_option", said.getvalue())


class FailedBuildTest(InputsTestCase):
    """A build that fails half way reports what failed and keeps what an
    earlier build made."""

    def test_read_error_is_reported_as_such_and_keeps_the_onedir(self):
        script = self.make_app()
        options = BuildOptions(script=script, onedir=True,
                               bootloader=self.fake_bootloader(),
                               distpath=self.path("dist"))
        exe = build(options)
        with open(exe, "rb") as f:
            good = f.read()
        bundle = make_bundle(options)
        rates = self.path("app", "shop", "rates.csv")
        os.unlink(rates)  # vanishes after it was collected
        for onedir in (True, False):
            with self.subTest(onedir=onedir):
                options.onedir = onedir
                options.contents_directory = None
                options.name = "main" if onedir else "one"
                with mock.patch("quenza.pipeline.build.make_bundle",
                                lambda o, *reporter: bundle):
                    with self.assertRaises(QuenzaError) as caught:
                        build(options)
                self.assertEqual(str(caught.exception),
                                 "cannot read %s: No such file or directory"
                                 % rates)
        with open(exe, "rb") as f:
            self.assertEqual(f.read(), good)
        self.assertTrue(os.path.isfile(self.path("dist", "main", "_internal",
                                                 "shop", "rates.csv")))
        self.assertEqual(_outputs(self.path("dist")), ["main"])

    def test_onedir_rebuild_replaces_the_previous_build_whole(self):
        script = self.make_app()
        options = BuildOptions(script=script, onedir=True,
                               bootloader=self.fake_bootloader(),
                               distpath=self.path("dist"))
        build(options)
        self.write("dist/main/stale.txt", "from before")
        build(options)
        self.assertFalse(os.path.exists(self.path("dist/main/stale.txt")))
        self.assertEqual(_outputs(self.path("dist")), ["main"])
        self.assertEqual(os.stat(self.path("dist/main")).st_mode & 0o777,
                         0o777 & ~_umask())


def _outputs(distpath):
    """What a build left in ``distpath``, its reports aside."""
    return sorted(n for n in os.listdir(distpath)
                  if not n.endswith("-report.txt"))


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


if __name__ == "__main__":
    unittest.main()
