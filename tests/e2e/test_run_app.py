"""Packaged applications built with real CPython 3.8-3.15, run in both layouts.

One probe script is packed once per (interpreter, variant, layout) when the
module loads; the tests run those executables with different command lines,
environments and signals and check what the application saw (it prints a JSON
report), the exit status, standard error and what is left on disk.

Variants:
  plain  default build
  tuned  O, u, "W ignore", "X utf8", hash_seed=123; onedir with a contents
         directory of its own name, one-file with a fixed runtime tmpdir and
         ignored signals
  dev    v, "X dev", "X utf8=0", O twice, hash_seed=0; onedir flat (the files
         beside the executable, --contents-directory .)

Onedir builds put their files into the contents directory _internal unless
the variant says otherwise.
"""

import binascii
import functools
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import textwrap
import time
import unittest

import e2e_support as support

PROBE = textwrap.dedent(r'''
    import _json
    import binascii
    import faulthandler
    import importlib
    import json
    import math
    import os
    import signal
    import sys
    import time
    import warnings

    import qpkg


    def extension_file(module):
        if module.__name__ in sys.builtin_module_names:
            return None
        return module.__file__


    def read_text(path):
        with open(path) as stream:
            return stream.read()


    def resources():
        import importlib.resources as resources
        if not hasattr(resources, "files"):  # 3.8
            return [resources.read_text("qpkg", "greeting.txt"),
                    resources.is_resource("qpkg", "greeting.txt")]
        found = resources.files("qpkg").joinpath("greeting.txt")
        return [found.read_text(), found.is_file()]


    def read_data(path):
        try:
            with open(path, "rb") as stream:
                return stream.read().decode("utf-8")
        except OSError as error:
            return repr(error)


    def report():
        import __main__
        return {
            "argv": [os.fsencode(arg).hex() for arg in sys.argv],
            "zebpass": getattr(sys, "_ZEBPASS", None),
            "main_file": getattr(__main__, "__file__", None),
            "executable": sys.executable,
            "data": read_data(os.path.join(sys._ZEBPASS, "assets", "data.txt")),
            "pid": os.getpid(),
            "comm": read_text("/proc/self/comm").rstrip("\n"),
            "env": {key: os.environ.get(key) for key in (
                "_ZEBPASS2", "_QNZ_PROCNAME", "_QNZ_ONEDIR_MODE", "LISTEN_PID",
                "LD_LIBRARY_PATH", "LD_LIBRARY_PATH_ORIG")},
            "flags": {name: int(getattr(sys.flags, name)) for name in (
                "isolated", "no_site", "ignore_environment", "dont_write_bytecode",
                "optimize", "verbose", "dev_mode", "utf8_mode", "hash_randomization")},
            "warnoptions": sys.warnoptions,
            "xoptions": sys._xoptions,
            "cpu_count": os.cpu_count(),
            "hash_x": hash("x"),
            "debug": eval("__debug__"),
            "write_through": sys.stdout.write_through,
            "stdout_buffer": type(sys.stdout.buffer).__name__,
            "faulthandler": faulthandler.is_enabled(),
            "sys_path": sys.path,
            "version": list(sys.version_info[:2]),
            "pkg": qpkg.VALUE,
            "pkg_sub": qpkg.sub.__name__,
            "dyn": importlib.import_module("qpkg." + "dyn").VALUE,
            "extensions": {m.__name__: extension_file(m) for m in (_json, math, binascii)},
            "resources": resources(),
            "extensions_work": [math.factorial(10), binascii.crc32(b"quenza"),
                                _json.encode_basestring_ascii("\u00e9")],
        }


    def wait_for(go_file, handler):
        if handler:
            def on_term(signum, frame):
                # Not print: the signal may arrive while the READY line is being written.
                os.write(1, b"GOT-TERM\n")
                sys.exit(7)
            signal.signal(signal.SIGTERM, on_term)
        print("READY", os.getpid(), sys._ZEBPASS, flush=True)
        deadline = time.monotonic() + 300
        while not os.path.exists(go_file):
            if time.monotonic() > deadline:
                print("TIMEOUT", flush=True)
                sys.exit(9)
            time.sleep(0.02)
        print("DONE", flush=True)


    action = sys.argv[1] if len(sys.argv) > 1 else "report"
    if action == "report":
        warnings.warn("probe-warning")
        print("PROBE " + json.dumps(report()))
    elif action == "raise":
        print("before-raise")
        raise ValueError("boom from probe")
    elif action == "exit3":
        print("before-exit")
        sys.exit(3)
    elif action == "interrupt":
        print("before-interrupt")
        raise KeyboardInterrupt
    elif action == "streams":
        data = sys.stdin.buffer.read()
        sys.stdout.buffer.write(data[::-1])
        sys.stderr.write("to stderr\n")
    elif action == "wait":
        wait_for(sys.argv[2], len(sys.argv) > 3 and sys.argv[3] == "term-handler")
    else:
        sys.exit("unknown action " + action)
''')

PACKAGE = {
    "qpkg/__init__.py": "from . import sub\nfrom .sub import VALUE\n",
    "qpkg/sub.py": "VALUE = 'sub-ok'\n",
    # Only reachable through importlib with a computed name: needs --hidden-import.
    "qpkg/dyn.py": "VALUE = 'dyn-ok'\n",
    # Package data, read through importlib.resources as each version has it.
    "qpkg/greeting.txt": "hello from a resource\n",
}

COOKIE_MAGIC = b"ZEB\x0c\x0b\x0a\x0b\x0e"
SIDE_LOAD_SIGNATURE = b"ZEB\x0d\x0b\x0a\x0b\x0e"
COOKIE = struct.Struct(">8sIIII64s")
MODES = ("onedir", "onefile")
FAILED_SCRIPT = b"Failed to execute script 'probe' due to unhandled exception!\n"

WORK = None
RUNTIME_TMPDIR = None
DATA_ARGS = ()
APPS = {}
INTERPRETERS = []


def variants():
    """{variant: (python options, {mode: extra build arguments})}."""
    return {
        "plain": ((), {"onedir": DATA_ARGS, "onefile": DATA_ARGS}),
        # cpu_count is an -X option from 3.13; older versions only list it.
        "tuned": (("O", "u", "W ignore", "X utf8", "X cpu_count=3", "hash_seed=123"),
                  {"onedir": ("--contents-directory", "lib"),
                   "onefile": ("--runtime-tmpdir", RUNTIME_TMPDIR, "--ignore-signals")}),
        "dev": (("v", "X dev", "X utf8=0", "O", "O", "hash_seed=0"),
                {"onedir": ("--contents-directory", "."), "onefile": ()}),
        "side": ((), {"onedir": ("--side-load",), "onefile": ("--side-load",)}),
    }


def onedir_home(exe, contents="_internal"):
    """The directory a onedir application runs from: its contents directory."""
    return os.path.normpath(os.path.join(os.path.dirname(os.path.realpath(exe)), contents))


def setUpModule():
    global WORK, RUNTIME_TMPDIR, INTERPRETERS, DATA_ARGS
    WORK = os.path.realpath(support.scratch_dir())
    RUNTIME_TMPDIR = os.path.join(WORK, "runtime-tmpdir")
    os.mkdir(RUNTIME_TMPDIR)
    source = os.path.join(WORK, "src")
    DATA_ARGS = ("--add-data", os.path.join(source, "data.txt") + ":assets")
    files = dict(PACKAGE, **{"probe.py": PROBE, "data.txt": "data \u00e9\n"})
    for relative, text in files.items():
        path = os.path.join(source, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as stream:
            stream.write(text)
    INTERPRETERS = support.interpreters()
    jobs = {}
    for interpreter in INTERPRETERS:
        for variant, (options, extra) in variants().items():
            for mode in MODES:
                jobs[(interpreter.label, variant, mode)] = dict(
                    script=os.path.join(source, "probe.py"),
                    distpath=os.path.join(WORK, "dist", interpreter.label, variant, mode),
                    python=interpreter.executable, mode=mode, options=options,
                    hidden_imports=("qpkg.dyn",), extra_args=extra[mode])
    APPS.update(support.build_many(jobs))


def tearDownModule():
    if WORK:
        support.remove_tree(WORK)


@functools.lru_cache(maxsize=None)
def builtin_modules(interpreter):
    """The modules built into the interpreter (Debian builds some in that
    pyenv's builds have in lib-dynload)."""
    done = subprocess.run([interpreter.executable, "-c",
                           "import sys; print(' '.join(sys.builtin_module_names))"],
                          capture_output=True, text=True, timeout=support.RUN_TIMEOUT, check=True)
    return frozenset(done.stdout.split())


def reference_hash(interpreter, seed):
    """hash('x') of the plain interpreter run with PYTHONHASHSEED=seed."""
    done = subprocess.run([interpreter.executable, "-c", "print(hash('x'))"],
                          env=dict(support.clean_environment(), PYTHONHASHSEED=str(seed)),
                          capture_output=True, text=True, timeout=support.RUN_TIMEOUT, check=True)
    return int(done.stdout)


def read_cookie(path):
    """(cookie offset, archive_length, toc_offset, toc_length, version, library name)."""
    with open(path, "rb") as stream:
        data = stream.read()
    offset = data.rfind(COOKIE_MAGIC)
    if offset <= 0:
        raise AssertionError("no archive cookie in %s" % path)
    _, length, toc_offset, toc_length, version, name = COOKIE.unpack_from(data, offset)
    return offset, length, toc_offset, toc_length, version, name.rstrip(b"\0")


def rewrite_cookie(path, version=None, library_name=None):
    offset, length, toc_offset, toc_length, old_version, old_name = read_cookie(path)
    packed = COOKIE.pack(COOKIE_MAGIC, length, toc_offset, toc_length,
                         old_version if version is None else version,
                         old_name if library_name is None else library_name)
    with open(path, "r+b") as stream:
        stream.seek(offset)
        stream.write(packed)


def split_archive(path):
    """(bytes before the archive, the archive itself) of a packaged executable."""
    offset, length, *_ = read_cookie(path)
    with open(path, "rb") as stream:
        data = stream.read()
    start = offset + COOKIE.size - length
    return data[:start], data[start:]


def signals_caught(pid):
    """Set of signal numbers that process `pid` handles or ignores."""
    mask = 0
    with open("/proc/%d/status" % pid) as stream:
        for line in stream:
            if line.startswith(("SigCgt:", "SigIgn:")):
                mask |= int(line.split()[1], 16)
    return {n for n in range(1, 65) if mask & (1 << (n - 1))}


def wait_until(condition, what, timeout=support.RUN_TIMEOUT):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting until " + what)
        time.sleep(0.01)


class Run:
    """One finished run: the CompletedProcess-like fields plus the parent's pid,
    the TMPDIR it got and the probe's report (None unless it printed one)."""

    def __init__(self, returncode, stdout, stderr, pid, tmpdir):
        self.returncode, self.stdout, self.stderr = returncode, stdout, stderr
        self.pid, self.tmpdir = pid, tmpdir
        self.report = None
        for line in stdout.splitlines():
            if line.startswith(b"PROBE "):
                self.report = json.loads(line[6:].decode())

    def __str__(self):
        return support.describe(self)


class PackagedAppTestCase(unittest.TestCase):
    """Helpers shared by the test classes below."""

    maxDiff = None

    def app(self, interpreter, variant="plain", mode="onefile"):
        built = APPS.get((interpreter.label, variant, mode))
        if built is None:
            self.fail("no build for %s %s %s" % (interpreter.label, variant, mode))
        if isinstance(built, Exception):
            self.fail("build failed: %s" % built)
        return built

    def for_each_app(self, check, variant="plain", modes=MODES):
        """check(interpreter, mode, executable) in a subTest per interpreter and mode."""
        self.assertTrue(INTERPRETERS, "no CPython 3.8-3.15 found under pyenv or /usr/bin")
        for interpreter in INTERPRETERS:
            for mode in modes:
                with self.subTest(python=interpreter.label, variant=variant, mode=mode):
                    check(interpreter, mode, self.app(interpreter, variant, mode))

    def fresh_dir(self, name):
        path = os.path.join(WORK, "runs", "%s-%d" % (name, time.monotonic_ns()))
        os.makedirs(path)
        return path

    def copy_app(self, exe, mode, where="copy"):
        """A private copy of the application under a new directory named after
        `where`; returns the copy's executable."""
        return support.copy_app(exe, mode, self.fresh_dir(where))

    def run_app(self, argv, executable=None, env=None, cwd=None, tmp_name="tmp"):
        """Run with a fresh, empty TMPDIR; check that the run leaves it empty."""
        tmpdir = self.fresh_dir(tmp_name)
        environment = support.clean_environment(TMPDIR=tmpdir, **(env or {}))
        process = subprocess.Popen(argv, executable=executable, env=environment, cwd=cwd,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        try:
            stdout, stderr = process.communicate(timeout=support.RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            process.kill()
            stdout, stderr = process.communicate()
            self.fail("time-out: %s\n%s" % (argv, stderr.decode(errors="replace")))
        run = Run(process.returncode, stdout, stderr, process.pid, tmpdir)
        self.assertEqual(os.listdir(tmpdir), [], "extraction directory left behind\n%s" % run)
        return run

    def probe(self, argv, **kwargs):
        """Run in report mode; the run, after checking that it succeeded."""
        run = self.run_app(argv, **kwargs)
        self.assertEqual(run.returncode, 0, str(run))
        self.assertIsNotNone(run.report, str(run))
        return run

    def assert_extraction_dir(self, zebpass, base):
        self.assertEqual(os.path.dirname(zebpass), base)
        self.assertRegex(os.path.basename(zebpass), r"^_ZEB[A-Za-z0-9]{6}$")
        self.assertFalse(os.path.exists(zebpass), "extraction directory still exists")


class WhatTheApplicationSees(PackagedAppTestCase):

    ARGS = [b"report", b"two words", "caf\u00e9 \u65e5\u672c".encode(), b"\xff\xfe raw bytes",
            b"", b"--flag=1", b"  "]

    def check_common(self, interpreter, mode, exe, run, home):
        """What every variant shares; `home` is the onedir directory the app runs from."""
        report = run.report
        zebpass = report["zebpass"]
        real_exe = os.path.realpath(exe)
        if mode == "onedir":
            self.assertEqual(zebpass, home)
            self.assertEqual(report["pid"], run.pid, "onedir restart must keep the process id")
        else:
            self.assertNotEqual(report["pid"], run.pid)
        self.assertEqual(report["main_file"], zebpass + "/probe.py")
        # What the application runs to start another copy of itself.
        self.assertEqual(report["executable"], real_exe)
        self.assertEqual(report["comm"], "probe")
        self.assertEqual(report["version"], list(interpreter.version))
        for marker in ("_ZEBPASS2", "_QNZ_PROCNAME", "_QNZ_ONEDIR_MODE"):
            self.assertIsNone(report["env"][marker], marker)
        # The user's own value: what the application starts must not load
        # the packaged libraries (the loader of this process has them already).
        self.assertEqual(report["env"]["LD_LIBRARY_PATH"], "/nonexistent-quenza")
        self.assertIsNone(report["env"]["LD_LIBRARY_PATH_ORIG"])
        self.assertEqual(report["flags"]["isolated"], 1)
        self.assertEqual(report["flags"]["no_site"], 1)
        self.assertEqual(report["flags"]["ignore_environment"], 1)
        self.assertEqual(report["flags"]["dont_write_bytecode"], 1)

        sys_path = report["sys_path"]
        self.assertEqual(sys_path[:3], [zebpass + "/base_library.zip", zebpass + "/lib-dynload",
                                        zebpass])
        pyz_items = [item for item in sys_path if re.fullmatch(re.escape(real_exe) + r"\?\d+",
                                                                item)]
        self.assertTrue(pyz_items, "no PYZ item for %s in %s" % (real_exe, sys_path))
        outside = [item for item in sys_path if not item.startswith((zebpass, real_exe))]
        self.assertEqual(outside, [], "search path reaches outside the application")

        self.assertEqual((report["pkg"], report["pkg_sub"], report["dyn"]),
                         ("sub-ok", "qpkg.sub", "dyn-ok"))
        self.assertEqual(report["extensions_work"],
                         [3628800, binascii.crc32(b"quenza"), '"\\u00e9"'])
        self.assertEqual(report["resources"], ["hello from a resource\n", True])
        if "_json" not in builtin_modules(interpreter):
            self.assertIsNotNone(report["extensions"]["_json"])
        for module, path in report["extensions"].items():
            if path is not None:
                self.assertTrue(os.path.realpath(path).startswith(os.path.realpath(zebpass) + "/"),
                                "%s loaded from %s" % (module, path))

    def run_variant(self, interpreter, mode, exe, args):
        return self.probe([exe] + args, env={"LD_LIBRARY_PATH": "/nonexistent-quenza"})

    def test_plain_build(self):
        def check(interpreter, mode, exe):
            argv = [os.fsencode(exe)] + self.ARGS
            run = self.run_variant(interpreter, mode, exe, self.ARGS)
            report = run.report
            self.assertEqual([bytes.fromhex(arg) for arg in report["argv"]], argv)
            self.check_common(interpreter, mode, exe, run, onedir_home(exe))
            if mode == "onefile":
                self.assert_extraction_dir(report["zebpass"], run.tmpdir)
            flags = report["flags"]
            self.assertEqual((flags["optimize"], flags["verbose"], flags["dev_mode"],
                              flags["hash_randomization"]), (0, 0, 0, 1))
            self.assertEqual((report["warnoptions"], report["xoptions"]), ([], {}))
            self.assertTrue(report["debug"])
            self.assertEqual((report["write_through"], report["stdout_buffer"]),
                             (False, "BufferedWriter"))
            self.assertIn(b"UserWarning: probe-warning", run.stderr)
            self.assertEqual(report["data"], "data \u00e9\n", "--add-data file under _ZEBPASS")
        self.for_each_app(check, "plain")

    def test_tuned_build(self):
        def check(interpreter, mode, exe):
            run = self.run_variant(interpreter, mode, exe, ["report"])
            report = run.report
            self.check_common(interpreter, mode, exe, run, onedir_home(exe, "lib"))
            if mode == "onefile":
                self.assert_extraction_dir(report["zebpass"], RUNTIME_TMPDIR)
            flags = report["flags"]
            self.assertEqual((flags["optimize"], flags["utf8_mode"], flags["verbose"]), (1, 1, 0))
            self.assertFalse(report["debug"])
            self.assertEqual(report["warnoptions"], ["ignore"])
            self.assertEqual(report["xoptions"], {"utf8": True, "cpu_count": "3"})
            self.assertEqual(report["cpu_count"],
                             3 if interpreter.version >= (3, 13) else os.cpu_count())
            self.assertEqual(report["hash_x"], reference_hash(interpreter, 123))
            self.assertEqual((report["write_through"], report["stdout_buffer"]), (True, "FileIO"))
            self.assertEqual(run.stderr, b"", "W ignore must silence the probe's warning")
        self.for_each_app(check, "tuned")

    def test_dev_build(self):
        def check(interpreter, mode, exe):
            run = self.run_variant(interpreter, mode, exe, ["report"])
            report = run.report
            self.check_common(interpreter, mode, exe, run,
                              onedir_home(exe, "."))
            flags = report["flags"]
            self.assertEqual((flags["verbose"], flags["dev_mode"], flags["utf8_mode"],
                              flags["optimize"], flags["hash_randomization"]), (1, 1, 0, 2, 0))
            self.assertEqual(report["xoptions"], {"dev": True, "utf8": "0"})
            self.assertEqual(report["hash_x"], reference_hash(interpreter, 0))
            self.assertRegex(run.stderr, rb"(?m)^import '?encodings'? ",
                             "verbose mode traces imports")
        self.for_each_app(check, "dev")


class CommandLineAndLinks(PackagedAppTestCase):

    def test_argv0_as_given(self):
        loader = "/lib64/ld-linux-x86-64.so.2"
        def check(interpreter, mode, exe):
            directory, name = os.path.split(exe)
            cases = [
                # (label, argv, executable, env, cwd, expected argv[0])
                ("absolute path", [exe], None, {}, None, exe),
                ("relative path", ["./" + name], None, {}, directory, "./" + name),
                ("found in PATH", [name], None, {"PATH": directory + ":/usr/bin:/bin"},
                 None, name),
                ("foreign argv[0]", ["not the name at all"], exe, {}, None,
                 "not the name at all"),
            ]
            if os.path.exists(loader):
                cases.append(("through the dynamic loader", [loader, exe], None, {}, None, exe))
            for label, argv, executable, env, cwd, argv0 in cases:
                with self.subTest(case=label):
                    run = self.probe(argv + ["report", "x"], executable=executable, env=env,
                                     cwd=cwd)
                    self.assertEqual([bytes.fromhex(arg).decode() for arg in
                                      run.report["argv"]], [argv0, "report", "x"])
                    if mode == "onedir":
                        self.assertEqual(run.report["zebpass"], onedir_home(exe))
        self.for_each_app(check, "plain")

    def test_started_through_symbolic_link(self):
        # The onedir restart executes the resolved file, so it carries that name;
        # a one-file child takes the name its parent was started with.
        expected_comm = {"onedir": "probe", "onefile": "linkname"}
        def check(interpreter, mode, exe):
            link = os.path.join(self.fresh_dir("link"), "linkname")
            os.symlink(exe, link)
            run = self.probe([link, "report"])
            self.assertEqual(bytes.fromhex(run.report["argv"][0]).decode(), link)
            self.assertEqual(run.report["comm"], expected_comm[mode])
            if mode == "onedir":
                self.assertEqual(run.report["zebpass"], onedir_home(exe))
        self.for_each_app(check, "plain")

    def test_paths_with_spaces_and_non_ascii_letters(self):
        # Only in UTF-8 mode: with "X utf8=0" in the C locale CPython itself cannot load
        # an extension module from a non-ASCII directory (it encodes the path as strict UTF-8).
        def check(interpreter, mode, exe):
            copy = self.copy_app(exe, mode, where="d\u00efr with space")
            run = self.probe([copy, "report"], tmp_name="tmp \u00e9")
            zebpass = run.report["zebpass"]
            if mode == "onedir":
                self.assertEqual(zebpass, onedir_home(copy))
            else:
                self.assert_extraction_dir(zebpass, run.tmpdir)
            self.assertEqual(run.report["main_file"], zebpass + "/probe.py")
            self.assertEqual((run.report["pkg"], run.report["dyn"]), ("sub-ok", "dyn-ok"))
        self.for_each_app(check, "plain")

    def test_stray_markers_in_the_environment(self):
        # Left over from a bootloader that was itself started by a packaged application.
        cases = [{"_QNZ_ONEDIR_MODE": "1"}, {"_ZEBPASS2": ""},
                 {"_ZEBPASS2": "", "_QNZ_ONEDIR_MODE": "1"}]
        def check(interpreter, mode, exe):
            for env in cases:
                with self.subTest(env=env):
                    run = self.probe([exe, "report"], env=env)
                    for marker in ("_ZEBPASS2", "_QNZ_PROCNAME", "_QNZ_ONEDIR_MODE"):
                        self.assertIsNone(run.report["env"][marker], marker)
                    if mode == "onedir":
                        self.assertEqual(run.report["zebpass"], onedir_home(exe))
                    else:
                        self.assert_extraction_dir(run.report["zebpass"], run.tmpdir)
        self.for_each_app(check, "plain")

    def test_listen_pid(self):
        def check(interpreter, mode, exe):
            cases = [("12345", "own pid" if mode == "onefile" else "12345"),
                     ("", ""), (None, None)]
            for given, expected in cases:
                with self.subTest(LISTEN_PID=given):
                    run = self.probe([exe, "report"], env={"LISTEN_PID": given})
                    if expected == "own pid":
                        expected = str(run.report["pid"])
                    self.assertEqual(run.report["env"]["LISTEN_PID"], expected)
        self.for_each_app(check, "plain")


class ExitStatus(PackagedAppTestCase):

    def test_exit_status_and_output(self):
        def check(interpreter, mode, exe):
            for action, status, stdout in (("report", 0, b"PROBE "), ("exit3", 3, b"before-exit"),
                                           ("raise", 1, b"before-raise")):
                with self.subTest(action=action):
                    run = self.run_app([exe, action])
                    self.assertEqual(run.returncode, status, str(run))
                    # Buffered output reaches the pipe: the interpreter is flushed on every path.
                    self.assertIn(stdout, run.stdout, str(run))
                    if action != "raise":
                        self.assertNotIn(b"Failed to execute script", run.stderr, str(run))
                        continue
                    traceback = run.stderr.find(b"Traceback (most recent call last)")
                    error = run.stderr.find(b"ValueError: boom from probe")
                    message = re.search(rb"\[\d+\] " + re.escape(FAILED_SCRIPT), run.stderr)
                    self.assertTrue(0 <= traceback < error, str(run))
                    self.assertIsNotNone(message, str(run))
                    self.assertLess(error, message.start(), "traceback comes before the message")
        self.for_each_app(check, "plain")

    def test_an_unhandled_keyboard_interrupt_ends_by_sigint_as_python_does(self):
        # A shell sees 130 and stops a loop; status 1 looked like any failure.
        def check(interpreter, mode, exe):
            expected = subprocess.run([interpreter.executable, "-E", "-s",
                                       os.path.join(WORK, "src", "probe.py"), "interrupt"],
                                      capture_output=True, timeout=support.RUN_TIMEOUT)
            self.assertEqual(expected.returncode, -signal.SIGINT, expected.stderr)
            run = self.run_app([exe, "interrupt"])
            self.assertEqual(run.returncode, -signal.SIGINT, str(run))
            self.assertIn(b"before-interrupt", run.stdout, str(run))
            self.assertIn(b"KeyboardInterrupt", run.stderr, str(run))
        self.for_each_app(check, "plain")


class TemporaryDirectory(PackagedAppTestCase):

    def test_base_directory_choice(self):
        def check(interpreter, mode, exe):
            temp, tmp = self.fresh_dir("TEMP"), self.fresh_dir("TMP")
            cases = [
                # (environment, where the extraction directory must be)
                ({"TMPDIR": "/nonexistent-quenza", "TEMP": None, "TMP": tmp}, tmp),
                ({"TMPDIR": "", "TEMP": temp, "TMP": tmp}, temp),
            ]
            for env, base in cases:
                with self.subTest(env=env):
                    done = support.run_app([exe, "report"], env=support.clean_environment(**env))
                    run = Run(done.returncode, done.stdout, done.stderr, None, None)
                    self.assertEqual(run.returncode, 0, str(run))
                    self.assert_extraction_dir(run.report["zebpass"], base)
                    self.assertEqual(os.listdir(base), [])
        self.for_each_app(check, "plain", modes=("onefile",))

    def test_missing_runtime_tmpdir(self):
        # The option names the only place to unpack: no falling back to TMPDIR.
        interpreter = INTERPRETERS[-1] if INTERPRETERS else self.fail("no interpreter")
        missing = os.path.join(self.fresh_dir("rt"), "missing")
        exe = support.build_app(os.path.join(WORK, "src", "probe.py"), self.fresh_dir("dist"),
                                python=interpreter.executable, hidden_imports=("qpkg.dyn",),
                                extra_args=("--runtime-tmpdir", missing))
        run = self.run_app([exe, "report"])
        self.assertEqual(run.returncode, 255, str(run))
        self.assertRegex(run.stderr, rb"\[\d+\] Cannot create temporary directory!\n")
        self.assertIsNone(run.report)


class StandardStreams(PackagedAppTestCase):

    def test_streams_reach_the_application(self):
        # In one-file mode the parent must leave stdin to the child and not mix
        # the child's stdout and stderr.
        payload = bytes(range(256)) * 300

        def check(interpreter, mode, exe):
            done = subprocess.run([exe, "streams"], input=payload, capture_output=True,
                                  env=support.clean_environment(TMPDIR=self.fresh_dir("tmp")),
                                  timeout=support.RUN_TIMEOUT)
            self.assertEqual(done.returncode, 0, support.describe(done)[:2000])
            self.assertEqual(done.stdout, payload[::-1])
            self.assertEqual(done.stderr, b"to stderr\n")
        self.for_each_app(check, "plain")


class Signals(PackagedAppTestCase):
    """One-file parent supervising its child; the child prints READY <pid> <dir>."""

    def start_waiting(self, exe, *extra):
        tmpdir = self.fresh_dir("tmp")
        go_file = os.path.join(self.fresh_dir("go"), "go")
        process = subprocess.Popen([exe, "wait", go_file] + list(extra),
                                   env=support.clean_environment(TMPDIR=tmpdir),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        self.addCleanup(self.stop, process)
        line = process.stdout.readline()
        if not line.startswith(b"READY "):
            process.kill()
            self.fail("no READY line: %r\n%s" % (
                line, process.communicate()[1].decode(errors="replace")))
        _, child_pid, zebpass = line.decode().split(" ", 2)
        # The parent installs its handlers right after fork; wait until they are there.
        wait_until(lambda: signal.SIGTERM in signals_caught(process.pid),
                   "the parent handles or ignores SIGTERM")
        return process, int(child_pid), zebpass.rstrip("\n"), go_file, tmpdir

    @staticmethod
    def stop(process):
        if process.poll() is None:
            process.kill()
        process.communicate()

    def finish(self, process):
        stdout, stderr = process.communicate(timeout=support.RUN_TIMEOUT)
        return stdout, stderr

    def test_signals_are_relayed_to_the_application(self):
        cases = [
            # (signal to the parent, extra args, parent's exit status, text in the output)
            (signal.SIGTERM, [], -signal.SIGTERM, b""),
            (signal.SIGTERM, ["term-handler"], 7, b"GOT-TERM"),
            # The child's KeyboardInterrupt ends it by SIGINT, as python ends, and the
            # parent ends by the signal that ended the child.
            (signal.SIGINT, [], -signal.SIGINT, b"KeyboardInterrupt"),
        ]
        def check(interpreter, mode, exe):
            for signum, extra, status, text in cases:
                with self.subTest(signal=signum.name, args=extra):
                    process, child_pid, zebpass, _, tmpdir = self.start_waiting(exe, *extra)
                    self.assertNotEqual(child_pid, process.pid)
                    os.kill(process.pid, signum)
                    stdout, stderr = self.finish(process)
                    self.assertEqual(process.returncode, status, stderr)
                    self.assertIn(text, stdout + stderr)
                    self.assert_extraction_dir(zebpass, tmpdir)
        self.for_each_app(check, "plain", modes=("onefile",))

    def test_killed_child_kills_the_parent(self):
        def check(interpreter, mode, exe):
            process, child_pid, zebpass, _, tmpdir = self.start_waiting(exe)
            os.kill(child_pid, signal.SIGKILL)
            self.finish(process)
            self.assertEqual(process.returncode, -signal.SIGKILL)
            self.assert_extraction_dir(zebpass, tmpdir)
        self.for_each_app(check, "plain", modes=("onefile",))

    def test_ignore_signals_option(self):
        def check(interpreter, mode, exe):
            process, child_pid, zebpass, go_file, _ = self.start_waiting(exe)
            for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGUSR1):
                os.kill(process.pid, signum)
            open(go_file, "w").close()
            stdout, stderr = self.finish(process)
            self.assertEqual(process.returncode, 0, stderr)
            self.assertIn(b"DONE", stdout)
            self.assertNotIn(b"KeyboardInterrupt", stderr)
            self.assert_extraction_dir(zebpass, RUNTIME_TMPDIR)
        self.for_each_app(check, "tuned", modes=("onefile",))


class BrokenPackages(PackagedAppTestCase):
    """Damaged copies of good builds: each must fail with its message and 255."""

    @staticmethod
    def library_of(exe):
        """(name from the cookie, path of that file in a onedir tree)."""
        name = read_cookie(exe)[5].decode()
        for root, _, files in os.walk(os.path.dirname(exe)):
            if name in files:
                return name, os.path.join(root, name)
        return name, None

    def assert_fails(self, run, message):
        self.assertEqual(run.returncode, 255, str(run))
        self.assertIn(message, run.stderr, str(run))
        self.assertNotIn(b"PROBE ", run.stdout)

    def test_unsupported_python_version(self):
        # An archive made for a version this bootloader has no layout for is
        # refused before anything is configured: the library is not that
        # version. (A library that claims the version itself is refused by
        # the configuration step; the unit tests show that with a stand-in.)
        interpreter = INTERPRETERS[-1] if INTERPRETERS else self.fail("no interpreter")
        for version in (316, 307):
            with self.subTest(version=version):
                exe = self.copy_app(self.app(interpreter, "plain", "onedir"), "onedir")
                rewrite_cookie(exe, version=version)
                expected = b"but the archive was built for Python 3.%d!\n" % (version % 100)
                run = self.run_app([exe, "report"])
                self.assert_fails(run, expected)
                self.assertRegex(run.stderr, rb"\[\d+\] Python lib '[^']+' is Python 3\.\d+, " +
                                 re.escape(expected))

    def test_missing_python_library(self):
        def check(interpreter, mode, exe):
            exe = self.copy_app(exe, mode)
            name, path = self.library_of(exe)
            if mode == "onedir":
                self.assertIsNotNone(path, "%s not found beside %s" % (name, exe))
                os.unlink(path)
                run = self.run_app([exe, "report"])
                expected = re.escape(b"Error loading Python lib '%s': dlopen: " % path.encode())
            else:
                rewrite_cookie(exe, library_name=b"libpython-missing.so.1.0")
                run = self.run_app([exe, "report"])
                expected = (rb"Error loading Python lib '" + re.escape(run.tmpdir.encode()) +
                            rb"/_ZEB[A-Za-z0-9]{6}/libpython-missing\.so\.1\.0': dlopen: ")
            self.assert_fails(run, b"Error loading Python lib")
            self.assertRegex(run.stderr, rb"\[\d+\] " + expected + rb".+\n")
        self.for_each_app(check, "plain")


class SideLoadedArchive(PackagedAppTestCase):
    """NAME holds the bootloader alone, NAME.pkg the archive."""

    def side_load(self, exe, mode, signature):
        target = self.fresh_dir("side")
        if mode == "onedir":
            shutil.copytree(os.path.dirname(exe), os.path.join(target, "app"), symlinks=True)
            copy = os.path.join(target, "app", os.path.basename(exe))
        else:
            copy = os.path.join(target, os.path.basename(exe))
        head, archive = split_archive(exe)
        with open(copy, "wb") as stream:
            stream.write(head + (SIDE_LOAD_SIGNATURE if signature else b""))
        os.chmod(copy, 0o755)
        with open(copy + ".pkg", "wb") as stream:
            stream.write(archive)
        return copy

    def test_packer_side_load_option(self):
        def check(interpreter, mode, exe):
            self.assertTrue(os.path.isfile(exe + ".pkg"), "no %s.pkg" % exe)
            run = self.probe([exe, "report"])
            pyz = [item for item in run.report["sys_path"]
                   if re.fullmatch(re.escape(os.path.realpath(exe) + ".pkg") + r"\?\d+", item)]
            self.assertTrue(pyz, run.report["sys_path"])
            self.assertEqual(run.report["dyn"], "dyn-ok")
            if mode == "onefile":
                self.assert_extraction_dir(run.report["zebpass"], run.tmpdir)
            # Through a link elsewhere: the archive is looked for beside the real file.
            link = os.path.join(self.fresh_dir("side-link"), "other")
            os.symlink(exe, link)
            self.assertEqual(self.probe([link, "report"]).report["dyn"], "dyn-ok")
        self.for_each_app(check, "side")

    def test_side_loaded_archive(self):
        def check(interpreter, mode, exe):
            for signature in (True, False):
                with self.subTest(signature=signature):
                    copy = self.side_load(exe, mode, signature)
                    run = self.run_app([copy, "report"])
                    if not signature:
                        message = b"Cannot side-load external archive %s.pkg (code 1)!\n" % (
                            os.fsencode(copy))
                        self.assertEqual(run.returncode, 255, str(run))
                        self.assertRegex(run.stderr, rb"\[\d+\] " + re.escape(message))
                        continue
                    self.assertEqual(run.returncode, 0, str(run))
                    pyz = [item for item in run.report["sys_path"]
                           if re.fullmatch(re.escape(copy + ".pkg") + r"\?\d+", item)]
                    self.assertTrue(pyz, run.report["sys_path"])
                    self.assertEqual(run.report["dyn"], "dyn-ok")
        self.for_each_app(check, "plain")


if __name__ == "__main__":
    unittest.main()
