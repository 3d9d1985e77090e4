"""Real applications, packed with no options by Debian's Python (3.11, or
$QUENZA_APPS_PYTHON: Debian unstable's in its root), run
one-file and onedir, each once as installed, once with Python hidden
(a private mount namespace with empty directories over the interpreter,
its library, its shared library and dist-packages) and once in a minimal
root that holds only glibc, libgcc_s and the application (tests/e2e/
minimal_root.py; the inputs, home and X socket directories bound in);
stdout and exit status
must equal those of the unfrozen script. Each build is made once and run
twice. $QUENZA_APPS_TABLE names the table: a module of this directory,
optionally with the list to take from it ("cases2:ASIDE"); cases.py's
CASES by default. $QUENZA_APPS_SHARD ("I/N") picks the shard of the table
to run; without it, all run."""

import importlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

import e2e_support  # noqa: E402
import minimal_root  # noqa: E402
import xvfb  # noqa: E402

# Debian's interpreter that packs them: 3.11 on Debian 12; in the Debian
# unstable root, $QUENZA_APPS_PYTHON names its default one.
PYTHON = os.environ.get("QUENZA_APPS_PYTHON", "/usr/bin/python3.11")
VERSION = os.path.basename(PYTHON)[len("python"):]
# Python's own files on this system: hidden in the runs without Python.
PYTHON_FILES = [
    "/usr/lib/python" + VERSION, "/usr/lib/python3/dist-packages",
    "/usr/local/lib/python" + VERSION, "/usr/share/matplotlib", "/usr/share/docutils",
    PYTHON, "/usr/lib/x86_64-linux-gnu/libpython%s.so.1.0" % VERSION,
]
MODES = ("onefile", "onedir")


def load_table(spec):
    """The table module and its list of cases named by ``spec``
    ("module" or "module:LIST"; the list is CASES by default)."""
    module_name, _, list_name = spec.partition(":")
    module = importlib.import_module(module_name)
    return module, list(getattr(module, list_name or "CASES"))


cases, TABLE = load_table(os.environ.get("QUENZA_APPS_TABLE", "cases"))
PYTHON_FILES[:0] = getattr(cases, "PYTHON_FILES", [])


def selected_cases():
    """The cases of $QUENZA_APPS_CASES (names, comma-separated), else of the
    shard $QUENZA_APPS_SHARD, else all."""
    names = os.environ.get("QUENZA_APPS_CASES")
    if names:
        wanted = names.split(",")
        unknown = set(wanted) - {c.name for c in TABLE}
        if unknown:
            raise AssertionError("no such case: %s" % ", ".join(sorted(unknown)))
        return [c for c in TABLE if c.name in wanted]
    shard = os.environ.get("QUENZA_APPS_SHARD")
    if not shard:
        return list(TABLE)
    number, count = (int(x) for x in shard.split("/"))
    return [c for c in TABLE if c.shard % count == number]


def hidden_python_command(argv):
    """``argv`` run in a private mount namespace where Python's files are
    empty: a tmpfs over each directory, /dev/null over each file."""
    mounts = []
    for path in PYTHON_FILES:
        if os.path.isdir(path):
            mounts.append("mount -t tmpfs -o ro none '%s'" % path)
        elif os.path.exists(path):
            mounts.append("mount --bind /dev/null '%s'" % path)
    script = " && ".join(mounts + ['exec "$@"'])
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            script, "hidden"] + list(argv)


def run(argv, env):
    return e2e_support.run_app(argv, env=env, cwd=cases.INPUTS,
                               timeout=300)


class RealApplications(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(PYTHON, os.X_OK) or not os.path.exists(PYTHON_FILES[-1]):
            raise unittest.SkipTest("Debian's python%s and libpython%s are "
                                    "needed (scripts/setup.sh installs them)"
                                    % (VERSION, VERSION))
        cls.scratch = tempfile.mkdtemp(prefix="quenza-apps-")
        cls.cases = selected_cases()
        jobs = {}
        for case in cls.cases:
            if case.name in getattr(cases, "KNOWN_FAILURES", {}):
                continue
            for mode in MODES:
                jobs[(case.name, mode)] = dict(
                    script=case.script, python=PYTHON, mode=mode,
                    name=case.name, extra_args=case.options,
                    distpath=os.path.join(cls.scratch, mode, case.name),
                    workdir=cls.scratch)
        cls.builds = e2e_support.build_many(jobs, workers=2)
        cls.root = None
        if not minimal_root.available():
            cls.root = minimal_root.make_root(os.path.join(cls.scratch, "root"))

    @classmethod
    def tearDownClass(cls):
        e2e_support.remove_tree(cls.scratch)

    def test_packed_applications_run_like_the_unfrozen_script(self):
        known = getattr(cases, "KNOWN_FAILURES", {})
        for case in self.cases:
            with self.subTest(case=case.name):
                if case.name in known:
                    self.skipTest("known to fail packed with no options: " + known[case.name])
                if case.display:
                    with xvfb.display():
                        self.check_case(case)
                else:
                    self.check_case(case)

    def check_case(self, case):
        # What the applications keep between runs (fontconfig's font cache,
        # Qt's runtime directory) goes into the scratch directory, and with
        # it. TMPDIR stays: what some print is as wide as its paths.
        cache, runtime = (os.path.join(self.scratch, n) for n in ("cache", "runtime"))
        for directory in (cache, runtime):
            os.makedirs(directory, mode=0o700, exist_ok=True)
        env = e2e_support.clean_environment(
            HOME=self.scratch, LANG="C.UTF-8", COLUMNS="80",
            DISPLAY=os.environ.get("DISPLAY"), XDG_CACHE_HOME=cache, XDG_RUNTIME_DIR=runtime)
        expected = run([PYTHON, "-I", case.script] + list(case.args), env)
        self.assertIn(expected.returncode, (0, 1),
                      "the unfrozen script failed:\n" +
                      e2e_support.describe(expected))
        for mode in MODES:
            built = self.builds[(case.name, mode)]
            if isinstance(built, Exception):
                self.fail("%s %s: %s" % (case.name, mode, built))
            self.report_size(case, mode, built)
            self.assert_not_carried(case, built)
            for hidden in (False, True):
                argv = [built] + list(case.args)
                if hidden:
                    argv = hidden_python_command(argv)
                done = run(argv, env)
                self.assert_same(done, expected, "%s %s%s" % (
                    case.name, mode, " with Python hidden" if hidden else ""))
            if self.root is not None:
                done = minimal_root.run_in_minimal_root(
                    self.root, built, case.args, mode=mode, env=env,
                    cwd=cases.INPUTS, timeout=300,
                    binds=[self.scratch] + (["/tmp/.X11-unix"] if case.display else []))
                self.assert_same(done, expected, "%s %s in a minimal root"
                                 % (case.name, mode))

    def assert_same(self, done, expected, what):
        self.assertEqual(
            (done.returncode, done.stdout),
            (expected.returncode, expected.stdout),
            "%s differs from the unfrozen run\n%s\n--- expected\n%s"
            % (what, e2e_support.describe(done),
               e2e_support.describe(expected)))

    def assert_not_carried(self, case, built):
        unwanted = getattr(cases, "NOT_CARRIED", {}).get(case.name)
        if not unwanted:
            return
        listed = subprocess.run(e2e_support.quenza_command() + ["inspect", "--pyz", built],
                                capture_output=True, text=True, timeout=300)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        carried = set()
        for line in listed.stdout.splitlines():
            fields = line.split()
            if not fields or line.startswith(("PYZ ", "type ")):
                continue
            name = fields[2] if line.startswith("  ") and len(fields) >= 3 \
                and fields[0].isdigit() and fields[1].isdigit() else fields[-1]
            carried.add(name.split("/")[-1].split(".")[0] if name.startswith("lib-dynload/")
                        else name.replace("/", ".").split(".")[0]
                        if "/" in name else name)
        tops = {n.split(".")[0] for n in carried} | carried
        self.assertFalse(set(unwanted) & tops, "%s carries %s"
                         % (case.name, sorted(set(unwanted) & tops)))

    def report_size(self, case, mode, built):
        path = built if mode == "onefile" else os.path.dirname(built)
        size = os.path.getsize(path) if mode == "onefile" else sum(
            os.path.getsize(os.path.join(top, n))
            for top, _, names in os.walk(path) for n in names)
        print("size %s %s %.1f MB" % (case.name, mode, size / 1e6),
              file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
