"""Several applications built in one go keep the files they share once: two
one-file and two onedir applications share the interpreter library (and
what else they both need), a one-file application takes its files from a
onedir one's folder, and each runs as built alone would."""

import concurrent.futures
import os
import subprocess
import sys
import textwrap
import unittest

import e2e_support as support

sys.path.insert(0, os.path.join(support.SOURCE_DIR, "packer"))
from quenza.format import archive  # noqa: E402

APPS = {
    "alpha.py": "import json, sys\nprint('alpha', json.dumps(sys.argv[1:]))\n",
    "beta.py": "import json, math\nprint('beta', json.dumps(math.sqrt(16)))\n",
}
MIXED = textwrap.dedent('''\
    [[app]]
    script = "alpha.py"
    onedir = true

    [[app]]
    script = "beta.py"
    ''')


def interpreter():
    found = support.interpreters()
    debian = [i for i in found if i.label.startswith("debian")]
    return (debian or found or [None])[-1]


def size_of(path):
    """Bytes of a file, or of the regular files under a folder."""
    if os.path.isfile(path):
        return os.path.getsize(path)
    total = 0
    for top, _, names in os.walk(path):
        total += sum(os.path.getsize(os.path.join(top, n)) for n in names
                     if not os.path.islink(os.path.join(top, n)))
    return total


@unittest.skipIf(interpreter() is None, "no CPython 3.8-3.15 here")
class SharedFilesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = support.scratch_dir("quenza-sharing-")
        for name, text in APPS.items():
            with open(os.path.join(cls.work, name), "w") as f:
                f.write(text)
        with open(os.path.join(cls.work, "quenza.toml"), "w") as f:
            f.write(MIXED)
        python = interpreter().executable
        common = ["--python", python, "--bootloader", support.bootloader(),
                  "-q"]
        builds = {
            "onefile": ["--share", "--distpath", "onefile", "alpha.py",
                        "beta.py"],
            "onedir": ["--onedir", "--share", "--distpath", "onedir",
                       "alpha.py", "beta.py"],
            # independent by default; --no-share says so still
            "onefile-alone": ["--distpath", "onefile-alone",
                              "alpha.py", "beta.py"],
            "onedir-alone": ["--onedir", "--no-share", "--distpath",
                             "onedir-alone", "alpha.py", "beta.py"],
            "mixed": ["--share", "--distpath", "mixed"],
        }
        with concurrent.futures.ThreadPoolExecutor() as pool:
            done = dict(zip(builds, pool.map(lambda args: subprocess.run(
                support.quenza_command() + ["build"] + common + args,
                cwd=cls.work, capture_output=True, text=True,
                timeout=support.BUILD_TIMEOUT), builds.values())))
        cls.builds = done

    @classmethod
    def tearDownClass(cls):
        support.remove_tree(cls.work)

    def built(self, key):
        done = self.builds[key]
        self.assertEqual(done.returncode, 0, done.stderr)
        return [os.path.join(self.work, p) for p in done.stdout.split()]

    def check_runs(self, alpha, beta):
        run = support.run_app([alpha, "x", "y"])
        self.assertEqual(run.stdout, b'alpha ["x", "y"]\n', support.describe(run))
        run = support.run_app([beta])
        self.assertEqual(run.stdout, b"beta 4.0\n", support.describe(run))

    def dependencies(self, exe):
        return {e.name for e in archive.read_archive(exe).toc if e.type_code == "d"}

    def test_one_file_applications(self):
        alpha, beta = self.built("onefile")
        library = "libpython3.%d.so.1.0" % interpreter().version[1]
        self.assertIn("alpha:" + library, self.dependencies(beta))
        self.assertEqual(self.dependencies(alpha), set())
        self.check_runs(alpha, beta)
        # The second needs the first beside it, and says so.
        moved = alpha + ".moved"
        os.rename(alpha, moved)
        try:
            run = support.run_app([beta])
        finally:
            os.rename(moved, alpha)
        self.assertEqual(run.returncode, 255)
        self.assertIn(b"Referenced dependency archive alpha not found.", run.stderr)
        self.assertIn(b"The application was built to share files with alpha (quenza build "
                      b"--share): looked for the file ", run.stderr)
        self.assertIn(b" and for the archive " + os.path.dirname(beta).encode() +
                      b"/alpha.pkg, ", run.stderr)
        for alone in self.built("onefile-alone"):
            self.assertEqual(self.dependencies(alone), set())
        self.report_sizes("one-file", alpha, beta, *self.built("onefile-alone"))

    def test_onedir_applications(self):
        alpha, beta = self.built("onedir")
        library = "libpython3.%d.so.1.0" % interpreter().version[1]
        link = os.path.join(os.path.dirname(beta), "_internal", library)
        self.assertTrue(os.path.islink(link))
        self.assertEqual(os.path.realpath(link), os.path.join(
            os.path.dirname(alpha), "_internal", library))
        self.assertEqual(self.dependencies(beta), set(), "onedir starts in place")
        self.check_runs(alpha, beta)
        self.report_sizes("onedir", os.path.dirname(alpha), os.path.dirname(beta),
                          *[os.path.dirname(p) for p in self.built("onedir-alone")])

    def test_one_file_application_takes_files_from_a_onedir_folder(self):
        alpha, beta = self.built("mixed")
        library = "libpython3.%d.so.1.0" % interpreter().version[1]
        self.assertIn("alpha/alpha:" + library, self.dependencies(beta))
        self.check_runs(alpha, beta)

    def report_sizes(self, kind, alpha, beta, alpha_alone, beta_alone):
        shared = size_of(alpha) + size_of(beta)
        alone = size_of(alpha_alone) + size_of(beta_alone)
        print("\n%s: two applications take %.1f MB sharing, %.1f MB alone "
              "(second: %.1f MB against %.1f MB)" % (
                  kind, shared / 1e6, alone / 1e6, size_of(beta) / 1e6,
                  size_of(beta_alone) / 1e6))
        self.assertLess(size_of(beta), size_of(beta_alone) / 2)


if __name__ == "__main__":
    unittest.main()
