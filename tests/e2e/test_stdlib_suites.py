"""CPython's own unit tests of a dozen standard modules give the same counts
packed as unpacked.

For each CPython 3.13 to 3.15 that has its test package (Debian's
libpython3.X-testsuite), one driver script runs the suites of the modules in
SUITES and prints, per module, how many tests ran, failed, erred, were
skipped, failed as expected and passed unexpectedly. It is packed one-file
and onedir, with the test package's modules (--collect-submodules), the data
files that come with every collected package, and the source of every module
(--include-source all, for doctests, inspect.getsource and tracebacks); the
three runs (python3.X -I driver.py, and each packed executable) must agree
module by module. The tests touch importing (packages, submodules listed
through pkgutil, C accelerators blocked and re-imported fresh), source text
(doctests), package data (test_tomllib's TOML files, test_email's messages,
test_difflib's expected HTML) and extension modules (_json, _heapq, _bisect,
_statistics).
"""

import concurrent.futures
import json
import os
import subprocess
import sys
import unittest

import e2e_support as support

# The test modules run, a table: each is self-contained and quick, needs no
# network and no subprocess. Left out, for what a packed application does
# differently:
# - test_zipfile: its tests read their own module files and the email
#   package's .py files from disk (ZipInfo.from_file(__file__),
#   PyZipFile.writepy), which a packed application has only in its PYZ; and
#   its overlapped-entries warnings name zipfile/__init__.py instead of the
#   caller: zipfile warns with skip_file_prefixes=(dirname(__file__),), an
#   absolute directory under sys._ZEBPASS, while packed code objects carry
#   the relative file name zipfile/__init__.py (docs/pyz-format.md), so its
#   frames are not skipped (functools' and _strptime's warnings likewise).
# - test_csv, from 3.15 on: test_deprecated__version__ compares the file
#   name of csv.__version__'s DeprecationWarning, the caller's co_filename
#   (test/test_csv.py packed), with the caller's __file__ (absolute).
SUITES = [
    "test.test_bisect",
    "test.test_difflib",      # doctests of difflib; test_difflib_expect.html
    "test.test_email",        # a package; its data/ messages
    "test.test_fnmatch",
    "test.test_heapq",        # the C and the pure Python heapq, imported fresh
    "test.test_json",         # a package; doctests of json; C and Python
    "test.test_pprint",
    "test.test_shlex",
    "test.test_statistics",   # doctests; the C and the Python versions
    "test.test_string",       # a package from 3.14 on
    "test.test_textwrap",
    "test.test_tomllib",      # a package; its data/ TOML files
]
VERSIONS = [(3, 13), (3, 14), (3, 15)]
MARK = "quenza-suites-counts: "

# The driver, packed and run unpacked alike. Its suites run with no resource
# of regrtest's -u enabled and without subprocesses: a test that starts
# sys.executable as an interpreter would start the packed application itself
# (whose "-c CODE" is its own), so these are skipped in all three runs.
# unittest's discover lists a package's directory for test*.py files, which
# a packed application does not have; the packages' load_tests call it
# (test.support.load_package_tests), and the driver's loader answers it from
# the import system (pkgutil.iter_modules) instead, the same way in all runs.
DRIVER = r'''
import fnmatch, importlib, json, os, pkgutil, sys, traceback, unittest

SUITES = %(suites)r
if sys.argv[1:] != ["--run"]:
    sys.exit("not the suites driver: %%r" %% (sys.argv,))
import test.support
if "test.support.script_helper" in sys.modules:
    sys.exit("script_helper came too early to be told there are no subprocesses")
test.support.has_subprocess_support = False
test.support.use_resources = []


class ImportLoader(unittest.TestLoader):
    """discover() through the import system instead of the directory."""

    def discover(self, start_dir, pattern="test*.py", top_level_dir=None):
        package = os.path.relpath(start_dir, top_level_dir).replace(os.sep, ".")
        return self.package_tests(package, pattern)

    def module_tests(self, name, pattern):
        """(the module or None, its tests); a module that raises SkipTest
        or fails to import is one skipped or failing test, as discover has."""
        try:
            module = importlib.import_module(name)
        except unittest.SkipTest as skip:
            reason = str(skip)

            def test(self):
                self.skipTest(reason)
        except Exception:
            problem = traceback.format_exc()

            def test(self):
                self.fail(problem)
        else:
            return module, self.loadTestsFromModule(module, pattern=pattern)
        case = type("ModuleTest", (unittest.TestCase,), {name: test})
        return None, self.suiteClass([case(name)])

    def package_tests(self, package, pattern):
        suite = self.suiteClass()
        path = importlib.import_module(package).__path__
        for info in pkgutil.iter_modules(path, package + "."):
            if info.ispkg:
                module, tests = self.module_tests(info.name, pattern)
                suite.addTests(tests)
                if module is not None and not hasattr(module, "load_tests"):
                    suite.addTests(self.package_tests(info.name, pattern))
            elif fnmatch.fnmatch(info.name.rpartition(".")[2] + ".py", pattern):
                suite.addTests(self.module_tests(info.name, pattern)[1])
        return suite


counts = {}
for name in SUITES:
    result = unittest.TestResult()
    ImportLoader().loadTestsFromName(name).run(result)
    counts[name] = {
        "run": result.testsRun,
        "failures": sorted(t.id() for t, _ in result.failures),
        "errors": sorted(t.id() for t, _ in result.errors),
        "skipped": sorted(t.id() for t, _ in result.skipped),
        "expected failures": sorted(t.id() for t, _ in result.expectedFailures),
        "unexpected successes": sorted(t.id() for t in result.unexpectedSuccesses),
    }
    for test, text in result.failures + result.errors:
        print("%%s: %%s\n%%s" %% (name, test.id(), text), file=sys.stderr)
sys.stdout.flush()
print("\n" + %(mark)r + json.dumps(counts))
'''


def has_test_package(python):
    """None when ``python`` has CPython's test package, else why not."""
    try:
        done = subprocess.run([python, "-I", "-c", "import test.support"],
                              capture_output=True, text=True, timeout=support.RUN_TIMEOUT)
    except (OSError, subprocess.TimeoutExpired) as error:
        return "%s does not start: %s" % (python, error)
    if done.returncode != 0:
        return "%s has no test package (libpython3.X-testsuite): %s" % (
            python, done.stderr.strip().splitlines()[-1:])
    return None


def candidates():
    """{version: (interpreter, None) or (None, why there is none)}, the last
    interpreter of each version that has the test package."""
    found = {}
    for version in VERSIONS:
        reasons = []
        for interpreter in reversed([i for i in support.interpreters() if i.version == version]):
            why = has_test_package(interpreter.executable)
            if why is None:
                found[version] = (interpreter, None)
                break
            reasons.append(why)
        else:
            found[version] = (None, "; ".join(reasons) or
                              "no CPython %d.%d on this machine" % version)
    return found


def counts_of(done):
    """The driver's counts from its output, or None."""
    for line in reversed(done.stdout.decode(errors="replace").splitlines()):
        if line.startswith(MARK):
            return json.loads(line[len(MARK):])
    return None


def numbers(entry):
    return {key: value if key == "run" else len(value) for key, value in entry.items()}


def difference(unpacked, packed):
    """The test ids that only one side lists, for each count that differs."""
    return {key: {"unpacked only": sorted(set(ids) - set(packed[key])),
                  "packed only": sorted(set(packed[key]) - set(ids))}
            for key, ids in unpacked.items() if key != "run" and ids != packed[key]}


class StdlibSuitesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = support.scratch_dir("quenza-suites-")
        cls.found = candidates()
        script = os.path.join(cls.work, "suites.py")
        with open(script, "w") as f:
            f.write(DRIVER % {"suites": SUITES, "mark": MARK})
        collect = ["--include-source", "all"]
        for name in SUITES:
            collect += ["--collect-submodules", name]
        jobs = {}
        for version, (interpreter, _) in cls.found.items():
            for mode in ("onefile", "onedir") if interpreter else ():
                jobs[(version, mode)] = dict(
                    script=script, python=interpreter.executable, mode=mode,
                    distpath=os.path.join(cls.work, "dist-%d.%d-%s" % (version + (mode,))),
                    extra_args=["-q"] + collect)
        cls.apps = support.build_many(jobs)
        runs = {}
        for version, (interpreter, _) in cls.found.items():
            if interpreter is None:
                continue
            runs[(version, "unpacked")] = [interpreter.executable, "-I", script, "--run"]
            for mode in ("onefile", "onedir"):
                app = cls.apps[(version, mode)]
                if not isinstance(app, Exception):
                    runs[(version, mode)] = [app, "--run"]
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
            cls.runs = dict(zip(runs, pool.map(cls.run_driver, runs, runs.values())))

    @classmethod
    def run_driver(cls, key, argv):
        """Runs the driver in a directory of its own (the suites write
        their scratch files into the current one)."""
        cwd = os.path.join(cls.work, "run-%d.%d-%s" % (key[0] + (key[1],)))
        os.mkdir(cwd)
        return support.run_app(argv, cwd=cwd, timeout=600)

    @classmethod
    def tearDownClass(cls):
        support.remove_tree(cls.work)

    def check(self, version):
        interpreter, why = self.found[version]
        if interpreter is None:
            self.skipTest(why)
        unpacked = self.runs[(version, "unpacked")]
        expected = counts_of(unpacked)
        self.assertIsNotNone(expected, support.describe(unpacked))
        self.assertEqual(sorted(expected), sorted(SUITES))
        for name in SUITES:
            # A suite that did not load is one failing or skipped test.
            self.assertGreater(expected[name]["run"], 1, "%s %s" % (name, expected[name]))
            print("%s %s: %s" % (interpreter.label, name, numbers(expected[name])),
                  file=sys.stderr)
        for mode in ("onefile", "onedir"):
            with self.subTest(mode=mode):
                app = self.apps[(version, mode)]
                if isinstance(app, Exception):
                    self.fail(app)
                done = self.runs[(version, mode)]
                got = counts_of(done)
                self.assertIsNotNone(got, support.describe(done))
                self.assertEqual(sorted(got), sorted(SUITES))
                for name in SUITES:
                    with self.subTest(suite=name):
                        self.assertEqual(numbers(got[name]), numbers(expected[name]),
                                         "%s, %s: %s\n%s" % (
                                             name, mode, difference(expected[name], got[name]),
                                             done.stderr.decode(errors="replace")[-4000:]))

    def test_python_3_13(self):
        self.check((3, 13))

    def test_python_3_14(self):
        self.check((3, 14))

    def test_python_3_15(self):
        self.check((3, 15))


if __name__ == "__main__":
    unittest.main()
