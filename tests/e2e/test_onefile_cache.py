"""--onefile-cache end to end: the first start unpacks into the user's cache
and the application runs from there; later starts run from it without
unpacking; the parent leaves it in place; a rebuilt application gets a new
entry and the old one goes; `quenza cache clear` empties the cache. Each
installed CPython 3.8-3.12, built once in parallel."""

import os
import subprocess
import unittest

from e2e_support import (build_many, clean_environment, interpreters, quenza_command,
                         remove_tree, run_app, scratch_dir, start_app, describe)

APP = """\
import os, sys
print("run dir:", sys._ZEBPASS)
with open(os.path.join(sys._ZEBPASS, "greeting.txt")) as f:
    print("greeting:", f.read().strip())
"""

WORK = None
INTERPRETERS = []
APPS = {}


def setUpModule():
    global WORK, INTERPRETERS
    WORK = scratch_dir("quenza-cache-")
    INTERPRETERS = interpreters()
    script = os.path.join(WORK, "cached.py")
    with open(script, "w") as f:
        f.write(APP)
    data = os.path.join(WORK, "greeting.txt")
    with open(data, "w") as f:
        f.write("hello from the cache\n")
    jobs = {}
    for interpreter in INTERPRETERS:
        for variant, compress in (("v1", "6"), ("v2", "0")):
            jobs[(interpreter.label, variant)] = dict(
                script=script, distpath=os.path.join(WORK, interpreter.label, variant),
                python=interpreter.executable, name="cached",
                extra_args=["--onefile-cache", "--compress", compress, "--add-data", data])
    APPS.update(build_many(jobs))


def tearDownModule():
    remove_tree(WORK)


class OnefileCache(unittest.TestCase):

    def environment(self, label):
        home = os.path.join(WORK, "home-" + label)
        tmp = os.path.join(WORK, "tmp-" + label)
        os.makedirs(home, exist_ok=True)
        os.makedirs(tmp, exist_ok=True)
        return home, tmp, clean_environment(XDG_CACHE_HOME=None, HOME=home, TMPDIR=tmp)

    def run_ok(self, exe, env):
        done = run_app([exe], env=env)
        self.assertEqual(done.returncode, 0, describe(done))
        self.assertEqual(done.stderr, b"", describe(done))
        lines = done.stdout.decode().splitlines()
        self.assertEqual(lines[1], "greeting: hello from the cache")
        return lines[0][len("run dir: "):]

    def test_runs_from_the_cache_and_keeps_it(self):
        self.assertTrue(INTERPRETERS, "no CPython 3.8-3.12 found")
        for interpreter in INTERPRETERS:
            with self.subTest(python=interpreter.label):
                v1, v2 = (APPS[(interpreter.label, v)] for v in ("v1", "v2"))
                for built in (v1, v2):
                    if isinstance(built, Exception):
                        self.fail("build failed: %s" % built)
                home, tmp, env = self.environment(interpreter.label)
                base = os.path.join(home, ".cache", "quenza", "apps")

                first = self.run_ok(v1, env)
                self.assertEqual(os.path.dirname(first), base)
                self.assertRegex(os.path.basename(first), r"^cached-[0-9a-f]{32}$")
                self.assertEqual(os.stat(first).st_mode & 0o777, 0o700)
                self.assertEqual(os.listdir(base), [os.path.basename(first)])
                # The run's own temporary directory is gone; the cache stays.
                self.assertEqual(os.listdir(tmp), [])
                self.assertEqual(self.run_ok(v1, env), first)

                # A rebuilt application has its own entry; the older goes.
                second = self.run_ok(v2, env)
                self.assertNotEqual(second, first)
                self.assertEqual(os.listdir(base), [os.path.basename(second)])

                clear = subprocess.run(quenza_command() + ["cache", "clear"], env=env,
                                       capture_output=True, text=True)
                self.assertEqual(clear.returncode, 0, clear.stderr)
                self.assertIn("removed 1", clear.stdout)
                self.assertEqual(os.listdir(base), [])

                # Eight first starts at once, then eight warm ones: all run,
                # from one directory, and nothing else is left.
                for round in ("first", "warm"):
                    starts = [start_app([v1], env=env) for _ in range(8)]
                    dirs = set()
                    for start in starts:
                        out, err = start.communicate(timeout=120)
                        self.assertEqual((start.returncode, err), (0, b""), round)
                        dirs.add(out.decode().splitlines()[0])
                    self.assertEqual(len(dirs), 1, round)
                    self.assertEqual(os.listdir(base), [os.path.basename(dirs.pop())])
                    self.assertEqual(os.listdir(tmp), [])


if __name__ == "__main__":
    unittest.main()
