"""``quenza trace`` then ``quenza build``: small applications of our own
whose needs no reading of their source shows, each through one real
mechanism: a plugin module named in a configuration file, data opened by a
path computed inside a package (in a subdirectory that is a package of its
own, which nothing imports), libraries loaded with ctypes by a computed
path and by a bare name (that one needing a library of its own), and a
plugin folder beside the script that the script lists. Each is packed
without its trace, and fails at run time, and with it, and then runs like
the unfrozen script, one-file and onedir, with Python's files hidden.

The fixture libraries lie on PYTHONPATH and LD_LIBRARY_PATH for the
unfrozen run, the trace and the build, and are gone (renamed) when the
packed applications run. One interpreter packs them all: the behaviour is
the packer's. Also: the trace follows the application's children that run
the same interpreter, and warns where the application starts the
interpreter itself."""

import concurrent.futures
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import unittest

import e2e_support as support
from test_package_libraries import compile_library

GCC = shutil.which("gcc")
MODES = ("onefile", "onedir")

SITE_FILES = {
    # A plugin whose module name only the configuration file holds.
    "qnzplug/__init__.py": '''
        import importlib, os
        HERE = os.path.dirname(os.path.abspath(__file__))
        def plugin():
            with open(os.path.join(HERE, "choice.cfg")) as f:
                return importlib.import_module(f.read().strip())
        ''',
    "qnzplug/choice.cfg": "qnzplug_fast\n",
    "qnzplug_fast.py": 'NAME = "fast plugin"\n',
    # Tables in a subdirectory that is a package nothing imports.
    "qnzdata/__init__.py": '''
        import json, os
        HERE = os.path.dirname(os.path.abspath(__file__))
        def table(name):
            with open(os.path.join(HERE, "tables", name + ".json")) as f:
                return json.load(f)
        ''',
    "qnzdata/tables/__init__.py": "",
    "qnzdata/tables/colours.json": '{"red": 1, "green": 2}\n',
}

CASES = {
    "plugin_by_config": {"app.py": '''
        import qnzplug
        print(qnzplug.plugin().NAME)
        '''},
    "data_in_package": {"app.py": '''
        import qnzdata
        print(sorted(qnzdata.table("col" + "ours").items()))
        '''},
    "ctypes_libraries": {"app.py": '''
        import ctypes, os, sys
        HERE = getattr(sys, "_ZEBPASS", os.path.dirname(os.path.abspath(__file__)))
        kind = "calc"
        here = ctypes.CDLL(os.path.join(HERE, "native", "libqnz" + kind + ".so"))
        named = ctypes.CDLL("libqnz" + "named.so.1")
        print(here.calc(20), named.named())
        '''},
    "plugin_folder": {"app.py": '''
        import os, sys
        HERE = getattr(sys, "_ZEBPASS", os.path.dirname(os.path.abspath(__file__)))
        folder = os.path.join(HERE, "plugins")
        names = sorted(os.listdir(folder))
        with open(os.path.join(folder, names[0])) as f:
            print(names, f.read().strip())
        ''', "plugins/alpha.txt": "alpha\n", "plugins/beta.txt": "beta\n"},
}


def write_tree(top, files):
    for relative, text in files.items():
        path = os.path.join(top, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(textwrap.dedent(text).lstrip("\n"))


# Prints where an interpreter's files are, as JSON.
WHERE = """
import json, os, sys, sysconfig
paths = sysconfig.get_paths()
library = os.path.join(sysconfig.get_config_var("LIBDIR") or "",
                       sysconfig.get_config_var("INSTSONAME") or "")
print(json.dumps({"directories": [paths[k] for k in ("stdlib", "platstdlib",
                                                     "purelib", "platlib")],
                  "files": [os.path.realpath(sys.executable),
                            os.path.realpath(library)]}))
"""


def python_files(python):
    """The directories and files of the interpreter ``python``, hidden in the
    runs of the packed applications."""
    where = json.loads(subprocess.run([python, "-c", WHERE], capture_output=True,
                                      text=True, check=True).stdout)
    directories = set(where["directories"]) | {"/usr/lib/python3/dist-packages"}
    # A directory inside another hidden one is hidden with it.
    directories = {d for d in directories if os.path.isdir(d) and not any(
        d.startswith(o + "/") for o in directories)}
    return sorted(directories), sorted(f for f in where["files"] if os.path.isfile(f))


def hidden_python_command(argv, python=sys.executable):
    directories, files = python_files(python)
    mounts = ["mount -t tmpfs -o ro none '%s'" % d for d in directories]
    mounts += ["mount --bind /dev/null '%s'" % f for f in files]
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            " && ".join(mounts + ['exec "$@"']), "hidden"] + list(argv)


@unittest.skipUnless(GCC, "gcc builds the fixture libraries")
class TracedBuilds(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        probe = subprocess.run(["unshare", "--mount", "true"], capture_output=True)
        if probe.returncode != 0:
            raise unittest.SkipTest("no private mount namespace to hide Python "
                                    "in (unshare --mount: %s)"
                                    % probe.stderr.decode(errors="replace").strip())
        cls.tmp = tempfile.mkdtemp(prefix="quenza-e2e-trace-")
        try:
            cls._prepare()
        except BaseException:
            support.remove_tree(cls.tmp)
            raise

    @classmethod
    def _prepare(cls):
        site = os.path.join(cls.tmp, "site")
        write_tree(site, SITE_FILES)
        cls.libs = os.path.join(cls.tmp, "libs")
        cls.dep = os.path.join(cls.tmp, "dep")
        compile_library(os.path.join(cls.dep, "libqnzdep.so.1"),
                        "int dep(void) { return 40; }\n")
        compile_library(os.path.join(cls.libs, "libqnznamed.so.1"),
                        "int dep(void);\nint named(void) { return dep() + 2; }\n",
                        os.path.join(cls.dep, "libqnzdep.so.1"),
                        "-Wl,--enable-new-dtags", "-Wl,-rpath," + cls.dep)
        for case, files in CASES.items():
            write_tree(cls.app_dir(case), files)
        compile_library(os.path.join(cls.app_dir("ctypes_libraries"), "native",
                                     "libqnzcalc.so"),
                        "int calc(int x) { return x * 2; }\n")
        cls.env = support.clean_environment(PYTHONPATH=site,
                                            LD_LIBRARY_PATH=cls.libs)
        cls.expected = {}
        cls.traced = {}
        for case in CASES:
            cls.expected[case] = support.run_app(
                [sys.executable, "app.py"], env=cls.env, cwd=cls.app_dir(case))
            cls.traced[case] = subprocess.run(
                support.quenza_command() + ["trace", "--python", sys.executable,
                                            "--name", case, "--", "app.py"],
                env=cls.env, cwd=cls.app_dir(case), capture_output=True,
                text=True, timeout=support.BUILD_TIMEOUT)
        saved = dict(os.environ)
        os.environ["PYTHONPATH"] = site
        try:
            cls.built = support.build_many({
                (case, mode, traced): dict(
                    script=os.path.join(cls.app_dir(case), "app.py"), mode=mode,
                    python=sys.executable, name=case,
                    distpath=os.path.join(cls.tmp, "dist", mode, str(traced)),
                    workdir=cls.app_dir(case),
                    extra_args=() if traced else ("--no-trace",))
                for case in CASES for mode in MODES for traced in (False, True)},
                workers=4)
        finally:
            os.environ.clear()
            os.environ.update(saved)
        # What the libraries need must come from the application now.
        os.rename(cls.libs, cls.libs + "-gone")
        os.rename(cls.dep, cls.dep + "-gone")

    @classmethod
    def tearDownClass(cls):
        support.remove_tree(cls.tmp)

    @classmethod
    def app_dir(cls, case):
        return os.path.join(cls.tmp, "apps", case)

    def executable(self, key):
        built = self.built[key]
        if isinstance(built, Exception):
            self.fail(str(built))
        return built

    def test_each_case_needs_its_trace_and_runs_with_it_like_the_script(self):
        env = support.clean_environment()
        for case in CASES:
            with self.subTest(case=case):
                expected = self.expected[case]
                self.assertEqual(expected.returncode, 0, support.describe(expected))
                self.assertEqual(self.traced[case].returncode, 0,
                                 self.traced[case].stderr)
                for mode in MODES:
                    untraced = support.run_app(hidden_python_command(
                        [self.executable((case, mode, False))]), env=env, cwd=self.tmp)
                    self.assertNotEqual(untraced.returncode, 0,
                                        "%s %s runs without its trace: the case "
                                        "shows nothing\n%s" % (
                                            case, mode, support.describe(untraced)))
                    done = support.run_app(hidden_python_command(
                        [self.executable((case, mode, True))]), env=env, cwd=self.tmp)
                    self.assertEqual((done.returncode, done.stdout),
                                     (0, expected.stdout),
                                     "%s %s\n%s" % (case, mode, support.describe(done)))

    def test_trace_file_keeps_places_relative_with_reasons(self):
        texts = {}
        for case in CASES:
            with open(os.path.join(self.app_dir(case), case + ".trace.toml")) as f:
                texts[case] = f.read()
        expected = {
            "plugin_by_config": '{name = "qnzplug_fast", why = "imported '
                                'through importlib"}',
            "data_in_package": '{package = "qnzdata", path = "tables/colours.json", '
                               'why = "opened by qnzdata"}',
            "ctypes_libraries": '{beside = "script", path = "native/libqnzcalc.so", '
                                'why = "loaded with ctypes by the script"}',
            "plugin_folder": '{beside = "script", path = "plugins", '
                             'why = "listed by the script"}',
        }
        for case, line in expected.items():
            with self.subTest(case=case):
                self.assertIn("\n  " + line + ",\n", texts[case])
                # Only where a library was found by its bare name is a path
                # of this machine kept.
                self.assertEqual([line for line in texts[case].splitlines()
                                  if self.tmp in line and "found = " not in line], [])
        self.assertIn('{name = "libqnznamed.so.1", found = "%s/libqnznamed.so.1", '
                      'why = "loaded with ctypes by the script"}' % self.libs,
                      texts["ctypes_libraries"])

    def test_the_report_tells_what_only_the_trace_found(self):
        report = os.path.join(self.tmp, "dist", "onedir", "True",
                              "plugin_by_config-report.txt")
        with open(report) as f:
            text = f.read()
        self.assertIn("only traced module qnzplug_fast (imported through "
                      "importlib)", text)
        self.assertIn("also found module qnzplug (imported by the script)", text)

    def test_trace_check_fails_on_what_only_the_trace_finds(self):
        script = os.path.join(self.app_dir("plugin_folder"), "app.py")
        with self.assertRaisesRegex(support.BuildError,
                                    r"plugin_folder\.trace\.toml holds 2 item.*"
                                    r"file plugins/alpha.txt beside the script, "
                                    r"directory plugins"):
            support.build_app(script, os.path.join(self.tmp, "check"),
                              python=sys.executable, mode="onedir",
                              workdir=self.app_dir("plugin_folder"),
                              name="plugin_folder", extra_args=["--trace-check"])
        # A trace of what the build finds by itself passes the check.
        with open(os.path.join(self.tmp, "plain.trace.toml"), "w") as f:
            f.write('modules = [{name = "json", why = "imported by the script"}]\n')
        plain = os.path.join(self.tmp, "plain.py")
        with open(plain, "w") as f:
            f.write("import json\nprint(json.dumps(1))\n")
        support.build_app(plain, os.path.join(self.tmp, "check"),
                          python=sys.executable, mode="onedir", workdir=self.tmp,
                          extra_args=["--trace-check"])


DEBIAN_PYTHON = "/usr/bin/python3.11"
DEBIAN_LIBRARY = "/usr/lib/x86_64-linux-gnu/libpython3.11.so.1.0"
SUITE_PACKAGE = "/usr/lib/python3/dist-packages/hyperlink/test"
# A console application that runs the test modules its command line names.
SUITE_APP = """
import sys
import unittest
unittest.main(module=None, argv=["suite", "-v"] + sys.argv[1:])
"""


def without_timing(text):
    return re.sub(r"Ran (\d+) tests? in [0-9.]+s", r"Ran \1 tests", text)


@unittest.skipUnless(os.access(DEBIAN_PYTHON, os.X_OK) and os.path.exists(DEBIAN_LIBRARY)
                     and os.path.isdir(SUITE_PACKAGE),
                     "Debian's python3.11, libpython3.11 and python3-hyperlink run "
                     "the traced test suite")
class TracedTestSuite(unittest.TestCase):
    """Debian's hyperlink ships its unittest suite: traced as `-m unittest
    MODULES`, it runs frozen in a console application that loads the same
    modules by the names on its command line."""

    def test_the_suite_runs_frozen_as_it_ran_traced(self):
        tmp = tempfile.mkdtemp(prefix="quenza-e2e-trace-")
        self.addCleanup(support.remove_tree, tmp)
        write_tree(tmp, {"suite.py": SUITE_APP})
        modules = sorted("hyperlink.test." + name[:-3]
                         for name in os.listdir(SUITE_PACKAGE)
                         if name.startswith("test_") and name.endswith(".py"))
        env = support.clean_environment(LANG="C.UTF-8")
        traced = subprocess.run(
            support.quenza_command() + ["trace", "--python", DEBIAN_PYTHON,
                                        "--name", "suite", "--", "-m", "unittest",
                                        "-v"] + modules,
            env=env, cwd=tmp, capture_output=True, text=True,
            timeout=support.BUILD_TIMEOUT)
        self.assertEqual(traced.returncode, 0, traced.stderr)
        self.assertRegex(traced.stderr, r"Ran [1-9]\d* tests")
        expected = without_timing(traced.stderr.split("quenza: wrote")[0])
        built = support.build_many({
            (mode, trace): dict(script=os.path.join(tmp, "suite.py"), mode=mode,
                                python=DEBIAN_PYTHON, workdir=tmp,
                                distpath=os.path.join(tmp, "dist", mode, str(trace)),
                                extra_args=() if trace else ("--no-trace",))
            for mode, trace in (("onefile", False), ("onefile", True),
                                ("onedir", True))}, workers=3)
        for key, exe in built.items():
            if isinstance(exe, Exception):
                self.fail("%s: %s" % (key, exe))
        untraced = support.run_app(hidden_python_command(
            [built[("onefile", False)]] + modules, DEBIAN_PYTHON), env=env, cwd=tmp)
        self.assertNotEqual(untraced.returncode, 0, support.describe(untraced))
        for mode in ("onefile", "onedir"):
            with self.subTest(mode=mode):
                done = support.run_app(hidden_python_command(
                    [built[(mode, True)]] + modules, DEBIAN_PYTHON), env=env, cwd=tmp)
                self.assertEqual(
                    (done.returncode, without_timing(done.stderr.decode())),
                    (0, expected), support.describe(done))


# Starts the interpreter itself and a spawned pool worker, and reads a file
# outside its own tree.
KIDS = '''
import multiprocessing, os, subprocess, sys

def work(x):
    import colorsys
    return x + 1

if __name__ == "__main__":
    subprocess.run([sys.executable, "-c", "import fractions"], check=True)
    context = multiprocessing.get_context("spawn")
    pool = context.Pool(1)
    print(pool.map(work, [1]))
    pool.close()
    pool.join()
    with open(os.path.join(os.path.dirname(__file__), "..", "out.txt")) as f:
        f.read()
'''


class TraceCommand(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quenza-e2e-trace-")
        self.addCleanup(support.remove_tree, self.tmp)

    def trace(self, name, script, *options, python=sys.executable, cwd=None):
        return subprocess.run(
            support.quenza_command() + ["trace", "--python", python,
                                        "--name", name] + list(options) +
            ["--", script], env=support.clean_environment(), cwd=cwd or self.tmp,
            capture_output=True, text=True, timeout=support.BUILD_TIMEOUT)

    def read(self, name, directory=None):
        with open(os.path.join(directory or self.tmp, name + ".trace.toml")) as f:
            return f.read()

    def test_children_are_traced_and_starting_the_interpreter_is_warned(self):
        """Under every interpreter here: the audit events differ by version."""
        found = support.interpreters()
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            results = dict(zip(found, pool.map(self.trace_children, found)))
        for interpreter, (done, text) in results.items():
            with self.subTest(python=interpreter.label):
                self.check_children(done, text)

    def trace_children(self, interpreter):
        top = os.path.join(self.tmp, interpreter.label)
        write_tree(top, {"app/kids.py": KIDS})
        # A file outside the script's tree, and an earlier trace to add to.
        write_tree(top, {
            "out.txt": "outside the script's tree\n",
            "kids.trace.toml": 'modules = [{name = "earlier", why = "before"}]\n'})
        done = self.trace("kids", "app/kids.py", python=interpreter.executable, cwd=top)
        text = self.read("kids", top) if done.returncode == 0 else ""
        return done, text.replace(os.path.realpath(top), "TOP")

    def check_children(self, done, text):
        self.assertEqual((done.returncode, done.stdout), (0, "[2]\n"), done.stderr)
        self.assertRegex(done.stderr, r"warning: \S*kids\.py:8 \(__main__\) runs "
                                      r"the interpreter")
        for name in ("colorsys", "fractions", "earlier"):
            self.assertIn('{name = "%s", ' % name, text)
        # The pool's start is multiprocessing's, which packed programs handle.
        self.assertEqual(text.count("runs the interpreter"), 1, text)
        self.assertIn('unpacked = [\n  {path = "TOP/out.txt", why = "opened by the '
                      'script"},\n]', text)

    def test_every_supported_version_is_here(self):
        missing = support.versions_missing(support.interpreters())
        if missing:
            self.skipTest("no interpreter of Python %s on this machine: the trace "
                          "of children ran without it" % ", ".join(missing))

    def test_what_was_seen_before_an_exec_is_kept(self):
        write_tree(self.tmp, {"execs.py": '''
            import importlib, os, sys
            importlib.import_module("colorsys")
            os.execv(sys.executable, [sys.executable, "-c", "import fractions"])
            '''})
        done = self.trace("execs", "execs.py")
        self.assertEqual(done.returncode, 0, done.stderr)
        text = self.read("execs")
        for name in ("colorsys", "fractions"):
            self.assertIn('{name = "%s", ' % name, text)

    def test_an_interrupt_from_the_terminal_keeps_the_trace(self):
        """Ctrl-C reaches the command and the application together (one
        process group): the application ends on its own interrupt and the
        command still writes what it used."""
        write_tree(self.tmp, {"waits.py": '''
            import importlib, sys, time
            importlib.import_module("colorsys")
            print("ready", flush=True)
            time.sleep(120)
            '''})
        process = subprocess.Popen(
            support.quenza_command() + ["trace", "--python", sys.executable,
                                        "--name", "waits", "--", "waits.py"],
            env=support.clean_environment(), cwd=self.tmp, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            self.assertEqual(process.stdout.readline(), "ready\n")
            os.killpg(process.pid, signal.SIGINT)
            _, errors = process.communicate(timeout=60)
        finally:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
        self.assertNotEqual(process.returncode, 0, errors)
        self.assertIn("KeyboardInterrupt", errors)
        self.assertIn('{name = "colorsys", why = "imported through importlib"}',
                      self.read("waits"))

    def test_a_time_out_interrupts_the_application_and_keeps_its_trace(self):
        write_tree(self.tmp, {"slow.py": '''
            import importlib, time
            importlib.import_module("colorsys")
            time.sleep(120)
            '''})
        done = self.trace("slow", "slow.py", "--timeout", "1")
        self.assertNotEqual(done.returncode, 0, done.stderr)
        self.assertIn("ran past the time-out", done.stderr)
        self.assertIn('{name = "colorsys", why = "imported through importlib"}',
                      self.read("slow"))


if __name__ == "__main__":
    unittest.main()
