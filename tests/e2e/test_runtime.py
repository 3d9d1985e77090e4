"""What packed applications do at run time, against every CPython 3.8-3.15:
multiprocessing with each start method and with none named (fork until
3.13, forkserver from 3.14), ProcessPoolExecutor with spawn and with none, and
the resource tracker; source lines in tracebacks, warnings and
inspect.getsource; the locale python -I would see; and a run in a minimal
root holding only glibc, libgcc_s and the application.

One probe script (with a module of its own beside it) is packed once per
interpreter and layout, in parallel, with non-ASCII X options; every
test runs those executables and compares with `python -I probe.py`."""

import json
import os
import shutil
import subprocess
import textwrap
import time
import unittest

import e2e_support as support
import minimal_root

PROBE = textwrap.dedent(r'''
    import json
    import locale
    import multiprocessing
    import os
    import sys
    import warnings
    from concurrent.futures import ProcessPoolExecutor

    import rt_helpers


    def square(x):
        return x * x


    def pools():
        out = {}
        for method in ("fork", "spawn", "forkserver"):
            with multiprocessing.get_context(method).Pool(2) as pool:
                out[method] = pool.map(square, range(6))
        spawn = multiprocessing.get_context("spawn")
        with ProcessPoolExecutor(2, mp_context=spawn) as executor:
            out["executor"] = list(executor.map(rt_helpers.cube, range(4)))
        child = spawn.Process(target=rt_helpers.exit_with, args=(5,))
        child.start()
        child.join()
        out["exitcode"] = child.exitcode
        # No start method named: fork until 3.13, forkserver from 3.14.
        out["default_method"] = multiprocessing.get_start_method()
        with multiprocessing.Pool(2) as pool:
            out["default"] = pool.map(square, range(6))
        with ProcessPoolExecutor(2) as executor:
            out["default_executor"] = list(executor.map(rt_helpers.cube, range(4)))
        return out


    def tracker(name):
        from multiprocessing import shared_memory
        spawn = multiprocessing.get_context("spawn")
        memory = shared_memory.SharedMemory(name=name, create=True, size=64)
        memory.buf[0] = 42
        child = spawn.Process(target=rt_helpers.exit_with, args=(0,))
        child.start()
        child.join()
        memory.close()
        # Not unlinked: the resource tracker must clean it up at the end.
        return {"value": 42, "child": child.exitcode}


    def source():
        import inspect
        import traceback
        out = {"square": inspect.getsource(square),
               "helper": inspect.getsource(rt_helpers.fail)}
        warnings.warn("probe warning")
        try:
            rt_helpers.fail()
        except ValueError:
            out["traceback"] = traceback.format_exc()
        return out


    def locale_view():
        return {"preferred": locale.getpreferredencoding(False),
                "ctype": locale.setlocale(locale.LC_CTYPE),
                "utf8_mode": sys.flags.utf8_mode,
                "filesystem": sys.getfilesystemencoding(),
                "stdout": sys.stdout.encoding,
                "LC_CTYPE": os.environ.get("LC_CTYPE"),
                "argv": sys.argv[2:]}


    def libraries():
        import bz2, ctypes, decimal, hashlib, lzma, sqlite3, ssl, zlib
        import xml.etree.ElementTree as ElementTree
        data = b"quenza " * 100
        database = sqlite3.connect(":memory:")
        return {
            "sha256": hashlib.sha256(data).hexdigest()[:16],
            "md5": hashlib.md5(data).hexdigest()[:16],
            "sqlite": database.execute("select 6 * 7").fetchone()[0],
            "lzma": lzma.decompress(lzma.compress(data)) == data,
            "bz2": bz2.decompress(bz2.compress(data)) == data,
            "zlib": zlib.decompress(zlib.compress(data)) == data,
            "ctypes": ctypes.CDLL("libc.so.6").abs(-3),
            "ssl": ssl.create_default_context().protocol.name,
            "decimal": str(decimal.Decimal(1) / 7)[:8],
            "xml": ElementTree.fromstring("<a><b>x</b></a>").find("b").text,
        }


    if __name__ == "__main__":
        if "--freeze-support" in sys.argv:
            multiprocessing.freeze_support()
        action = sys.argv[1]
        if action == "pools":
            result = pools()
        elif action == "tracker":
            result = tracker(sys.argv[2])
        elif action == "source":
            result = source()
        elif action == "locale":
            result = locale_view()
        elif action == "options":
            result = {"x": sys._xoptions, "w": sys.warnoptions,
                      "filters": [[f[0], getattr(f[1], "pattern", f[1]),
                                   f[2].__name__,
                                   getattr(f[3], "pattern", f[3]), f[4]]
                                  for f in warnings.filters]}
        elif action == "libraries":
            result = libraries()
        else:
            result = {"own": sys.argv[1:]}
        print(json.dumps(result, sort_keys=True))
''')

HELPERS = textwrap.dedent(r'''
    import sys


    def cube(x):
        return x * x * x


    def exit_with(code):
        sys.exit(code)


    def fail():
        """Raises from a module of the application's own."""
        raise ValueError("from the helper module")
''')

MODES = ("onefile", "onedir")
# A W text with a message or module part makes start-up's warnings import re.
WARNING_FILTER = "ignore:never sh\u00f3wn:DeprecationWarning:rt_helpers"
OPTIONS = ("X qnz_caf\u00e9=\u00e9t\u00e9", "W ignore::DeprecationWarning",
           "W " + WARNING_FILTER)
LATIN1_LOCALE = "de_DE.ISO-8859-1"

WORK = None
SOURCE = None
APPS = {}
INTERPRETERS = []
LOCALES = None
ROOT = None


def setUpModule():
    global WORK, SOURCE, INTERPRETERS, LOCALES
    WORK = os.path.realpath(support.scratch_dir("quenza-runtime-"))
    SOURCE = os.path.join(WORK, "src")
    os.makedirs(SOURCE)
    for name, text in (("probe.py", PROBE), ("rt_helpers.py", HELPERS)):
        with open(os.path.join(SOURCE, name), "w", encoding="utf-8") as stream:
            stream.write(text)
    INTERPRETERS = support.interpreters()
    jobs = {}
    for interpreter in INTERPRETERS:
        for mode in MODES:
            jobs[(interpreter.label, mode)] = dict(
                script=os.path.join(SOURCE, "probe.py"), python=interpreter.executable,
                distpath=os.path.join(WORK, "dist", interpreter.label, mode),
                mode=mode, options=OPTIONS)
    newest = INTERPRETERS[-1] if INTERPRETERS else None
    if newest:
        jobs[(newest.label, "no-source")] = dict(
            script=os.path.join(SOURCE, "probe.py"), python=newest.executable,
            distpath=os.path.join(WORK, "dist", newest.label, "no-source"),
            mode="onefile", extra_args=("--no-source",))
    APPS.update(support.build_many(jobs))
    LOCALES = os.path.join(WORK, "locales")
    os.makedirs(LOCALES)
    subprocess.run(["localedef", "-i", "de_DE", "-f", "ISO-8859-1",
                    os.path.join(LOCALES, LATIN1_LOCALE)],
                   capture_output=True, timeout=support.RUN_TIMEOUT)


def tearDownModule():
    if WORK:
        support.remove_tree(WORK)


def reference(interpreter, args, env):
    """The unfrozen script's run: `python -E -s probe.py ARGS`, which is
    `python -I` but for the script's directory on sys.path, where its own
    module lies (neither changes the locale)."""
    return support.run_app([interpreter.executable, "-E", "-s", os.path.join(SOURCE, "probe.py")] +
                           list(args), env=env, cwd=SOURCE)


class RuntimeTestCase(unittest.TestCase):
    maxDiff = None

    def app(self, interpreter, mode):
        built = APPS.get((interpreter.label, mode))
        if built is None or isinstance(built, Exception):
            self.fail("build failed: %s" % built)
        return built

    def each(self, check, modes=MODES):
        self.assertTrue(INTERPRETERS, "no CPython 3.8-3.15 found")
        for interpreter in INTERPRETERS:
            for mode in modes:
                with self.subTest(python=interpreter.label, mode=mode):
                    check(interpreter, mode, self.app(interpreter, mode))

    def result(self, done):
        self.assertEqual(done.returncode, 0, support.describe(done))
        lines = done.stdout.decode(errors="replace").splitlines()
        self.assertTrue(lines, support.describe(done))
        return json.loads(lines[-1])

    def run_packed(self, exe, args, env=None):
        return support.run_app([exe] + list(args), env=env, cwd=WORK)


class Multiprocessing(RuntimeTestCase):

    def test_every_start_method_and_the_spawn_executor_with_and_without_freeze_support(self):
        def check(interpreter, mode, exe):
            expected = self.result(reference(interpreter, ["pools"], None))
            self.assertEqual(expected["spawn"], [0, 1, 4, 9, 16, 25])
            self.assertEqual(expected["default"], expected["spawn"])
            self.assertEqual(expected["default_method"],
                             "forkserver" if interpreter.version >= (3, 14) else "fork")
            for extra in ([], ["--freeze-support"]):
                done = self.run_packed(exe, ["pools"] + extra)
                self.assertEqual(self.result(done), expected, support.describe(done))
                self.assertEqual(done.stderr, b"")
        self.each(check)

    def test_resource_tracker_cleans_up_what_the_application_leaked(self):
        def check(interpreter, mode, exe):
            for run in ("reference", "packed"):
                name = "qnz_%s_%d_%d" % (run, os.getpid(), time.monotonic_ns())
                if run == "reference":
                    done = reference(interpreter, ["tracker", name], None)
                else:
                    done = self.run_packed(exe, ["tracker", name])
                self.assertEqual(self.result(done), {"value": 42, "child": 0})
                self.assertIn(b"leaked shared_memory objects", done.stderr,
                              support.describe(done))
                deadline = time.monotonic() + 30
                while os.path.exists("/dev/shm/" + name) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertFalse(os.path.exists("/dev/shm/" + name), run)
        self.each(check)

    def test_c_option_that_is_not_multiprocessings_stays_the_applications(self):
        def check(interpreter, mode, exe):
            for args in (["-c", "print(1)"],
                         ["-I", "-c", "from multiprocessing.resource_tracker import main;"
                          "main(0); print(2)"],
                         ["-c", "from multiprocessing.forkserver import main; main(x)"],
                         ["--multiprocessing-fork", "pipe_handle=oops"]):
                done = self.run_packed(exe, args)
                self.assertEqual(self.result(done), {"own": args})
        self.each(check, modes=("onedir",))

    def test_multiprocessings_command_lines_from_anybody_else_stay_the_applications(self):
        # Exactly the lines multiprocessing writes, but not from this
        # application's multiprocessing: whoever controls only the argv gets
        # the application, not an interpreter that runs the pickle on
        # standard input or the code.
        forkserver = ("from multiprocessing.forkserver import main; main(5, 6, ['__main__'], "
                      "**{'main_path': '/tmp/x.py'})")
        lines = (["--multiprocessing-fork", "pipe_handle=0"],
                 ["--multiprocessing-fork"],
                 ["-B", "-S", "-I", "-c", forkserver])
        # (A process that sets the environment itself may set the marker,
        # as this application's multiprocessing does: that is trusted.)
        markers = ({}, {"_QNZ_MP_PARENT": "%d:short" % os.getpid()},
                   {"_QNZ_MP_PARENT": "pid:0123456789abcdef"})

        def check(interpreter, mode, exe):
            for args in lines:
                for marker in markers:
                    with self.subTest(args=args, marker=marker):
                        env = support.clean_environment(**marker)
                        done = support.run_app([exe] + args, env=env, cwd=WORK)
                        self.assertEqual(self.result(done), {"own": args})
        self.each(check)


class SourceLines(RuntimeTestCase):

    def test_tracebacks_warnings_and_getsource_show_the_lines(self):
        def check(interpreter, mode, exe):
            done = self.run_packed(exe, ["source"])
            result = self.result(done)
            expected = self.result(reference(interpreter, ["source"], None))
            self.assertEqual(result["square"], expected["square"])
            self.assertEqual(result["helper"], expected["helper"])
            self.assertIn('raise ValueError("from the helper module")', result["traceback"])
            self.assertIn("    rt_helpers.fail()\n", result["traceback"])
            # Named by the module's __file__, in the run directory, as
            # python names the file it loaded.
            self.assertRegex(result["traceback"],
                             r'  File "/[^"]*/rt_helpers\.py", line 15, in fail')
            self.assertIn(b'warnings.warn("probe warning")', done.stderr)
        self.each(check)

    def test_no_source_leaves_the_lines_out(self):
        newest = INTERPRETERS[-1]
        exe = self.app(newest, "no-source")
        done = self.run_packed(exe, ["source"])
        self.assertNotEqual(done.returncode, 0)
        self.assertIn(b"OSError", done.stderr)
        self.assertNotIn(b"inspect.getsource(square)", done.stderr)
        self.assertIn(b'File "probe.py", line', done.stderr)


class Locale(RuntimeTestCase):

    def environments(self):
        latin1 = "caf\u00e9".encode("latin-1")
        cases = [("C.UTF-8", {"LANG": "C.UTF-8"}, "caf\u00e9".encode()),
                 ("C", {"LANG": "C"}, b"plain")]
        if os.path.isdir(os.path.join(LOCALES, LATIN1_LOCALE)):
            cases.append(("latin-1", {"LANG": LATIN1_LOCALE, "LOCPATH": LOCALES}, latin1))
        return cases

    def test_locale_is_the_one_python_isolated_sees(self):
        cases = self.environments()
        self.assertEqual(len(cases), 3, "localedef could not make %s" % LATIN1_LOCALE)

        def check(interpreter, mode, exe):
            for label, variables, argument in cases:
                env = support.clean_environment(LC_ALL=None, LC_CTYPE=None, **variables)
                expected = self.result(reference(interpreter, ["locale", argument], env))
                with self.subTest(locale=label):
                    self.assertEqual(self.result(self.run_packed(exe, ["locale", argument], env)),
                                     expected)
        self.each(check)

    def test_non_ascii_option_texts_arrive_whatever_the_locale(self):
        def check(interpreter, mode, exe):
            for label, variables, _ in self.environments():
                env = support.clean_environment(LC_ALL=None, LC_CTYPE=None, **variables)
                with self.subTest(locale=label):
                    result = self.result(self.run_packed(exe, ["options"], env))
                    self.assertEqual(result["x"].get("qnz_caf\u00e9"), "\u00e9t\u00e9")
                    self.assertIn("ignore::DeprecationWarning", result["w"])
        self.each(check)


class WarningOptions(RuntimeTestCase):

    def test_filters_with_message_and_module_parts_are_taken_at_start(self):
        def check(interpreter, mode, exe):
            done = self.run_packed(exe, ["options"])
            self.assertNotIn(b"import warnings", done.stderr)
            expected = support.run_app(
                [interpreter.executable, "-E", "-s", "-W", "ignore::DeprecationWarning",
                 "-W", WARNING_FILTER, os.path.join(SOURCE, "probe.py"), "options"],
                cwd=SOURCE)
            self.assertEqual(self.result(done)["filters"], self.result(expected)["filters"])
        self.each(check)


@unittest.skipIf(minimal_root.available(), minimal_root.available())
class MinimalRoot(RuntimeTestCase):
    """The application runs where nothing but glibc and libgcc_s is
    installed, with the same result as the unfrozen script here."""

    @classmethod
    def setUpClass(cls):
        cls.root = minimal_root.make_root(os.path.join(WORK, "root"))

    def test_libraries_and_multiprocessing_in_a_minimal_root(self):
        def check(interpreter, mode, exe):
            for args in (["libraries"], ["pools"]):
                expected = self.result(reference(interpreter, args, None))
                done = minimal_root.run_in_minimal_root(self.root, exe, args, mode=mode)
                self.assertEqual(self.result(done), expected, support.describe(done))
        self.each(check)


if __name__ == "__main__":
    unittest.main()
