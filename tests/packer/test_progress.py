"""What a build prints: phases and a progress line redrawn in place on a
terminal, plain lines without control characters elsewhere, nothing but
warnings with -q, every file and why with -v."""

import io
import os
import pty
import re
import subprocess
import sys
import unittest

from packer_support import QUENZA, ScratchTestCase
from quenza.base import progress

CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f]")


class FakeClock:
    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


class ReporterTest(unittest.TestCase):
    def reporter(self, tty, verbosity=progress.NORMAL):
        out, clock = io.StringIO(), FakeClock()
        return progress.Reporter(verbosity, out, tty, clock), out, clock

    def test_terminal_redraws_one_line_per_step(self):
        r, out, clock = self.reporter(True)
        r.phase("compiling modules")
        for done in range(1, 101):
            clock.now += 0.01          # ten counts per redraw interval
            r.count(done, 100)
        r.phase("writing")
        r.count(5 << 20, unit="bytes")
        r.summary("built x")
        text = out.getvalue()
        lines = text.split("\n")
        self.assertEqual(len(lines), 4, text)    # three lines and the end
        self.assertTrue(lines[0].endswith("quenza: compiling modules: "
                                          "100/100"), lines[0])
        # redrawn about every 0.1 s, not at every count
        self.assertLess(lines[0].count("\r"), 15)
        self.assertGreater(lines[0].count("\r"), 5)
        self.assertTrue(lines[1].endswith("quenza: writing: 5.0 MiB"))
        self.assertEqual(lines[2], "quenza: built x")
        self.assertNotIn("\x1b", text)

    def test_elsewhere_plain_lines_only(self):
        r, out, _ = self.reporter(False)
        r.phase("compiling modules")
        for done in range(1, 101):
            r.count(done, 100)
        r.warning("module x not found")
        r.summary("built x")
        self.assertEqual(out.getvalue(), "quenza: compiling modules\n"
                         "quenza: warning: module x not found\n"
                         "quenza: built x\n")

    def test_quiet_keeps_warnings_verbose_adds_files(self):
        for verbosity, expected in [
                (progress.QUIET, "quenza: warning: w\n"),
                (progress.VERBOSE, "quenza: step\n  a.py  (why)\n"
                                   "quenza: warning: w\nquenza: done\n")]:
            r, out, _ = self.reporter(False, verbosity)
            r.phase("step")
            r.item("a.py", "why")
            r.warning("w")
            r.summary("done")
            self.assertEqual(out.getvalue(), expected)

    def test_words(self):
        self.assertEqual([progress.plural(1, "library"),
                          progress.plural(2, "library"),
                          progress.plural(0, "data file"),
                          progress.format_size(512),
                          progress.format_size(1536),
                          progress.format_size(9 << 20)],
                         ["1 library", "2 libraries", "0 data files",
                          "512 bytes", "1.5 KiB", "9.0 MiB"])


class BuildOutputTest(ScratchTestCase):
    """``quenza build`` itself, on a pseudo-terminal and on a pipe."""

    def setUp(self):
        super().setUp()
        self.script = self.write("app/main.py", "import json, helper\n")
        self.write("app/helper.py", "import csv\n")
        self.write("app/pkg/__init__.py", "")
        self.write("app/pkg/table.csv", "a,b\n")
        self.boot = self.fake_bootloader()

    def command(self, *extra):
        return [sys.executable, QUENZA, "build", "--bootloader", self.boot,
                "--python", sys.executable, "--distpath", self.path("dist"),
                "--hidden-import", "pkg"] + list(extra) + [self.script]

    def on_terminal(self, *extra):
        primary, secondary = pty.openpty()
        try:
            process = subprocess.Popen(self.command(*extra),
                                       stdout=subprocess.DEVNULL,
                                       stderr=secondary, cwd=self.tmp)
            os.close(secondary)
            chunks = []
            while True:
                try:
                    chunk = os.read(primary, 4096)
                except OSError:         # EIO: the other side has closed
                    break
                if not chunk:
                    break
                chunks.append(chunk)
            self.assertEqual(process.wait(timeout=300), 0)
        finally:
            os.close(primary)
        return b"".join(chunks).decode()

    def on_pipe(self, *extra):
        done = subprocess.run(self.command(*extra), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, cwd=self.tmp,
                              universal_newlines=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, self.path("dist", "main") + "\n")
        return done.stderr

    def test_terminal_and_pipe(self):
        shown = self.on_terminal().replace("\r\n", "\n")
        self.assertIn("\r", shown)
        self.assertRegex(shown, r"quenza: compiling modules: (\d+)/\1\n")
        self.assertRegex(shown, r"quenza: compressing and writing .*: "
                                r"[\d.]+ (KiB|MiB)\n")
        logged = self.on_pipe()
        self.assertIsNone(CONTROL.search(logged), repr(logged))
        steps = [line for line in logged.splitlines()]
        self.assertEqual(steps[:4], [
            "quenza: analysing the imports of %s" % self.script,
            "quenza: collecting files", "quenza: compiling modules",
            "quenza: compressing and writing %s" % self.path("dist", "main")])
        built = [s for s in steps if s.startswith("quenza: built ")]
        self.assertEqual(len(built), 1, steps)
        self.assertRegex(built[0], r"^quenza: built .*/dist/main: \d+ "
                                   r"modules, \d+ extension modules?, \d+ "
                                   r"librar(y|ies), \d+ data files?, "
                                   r"[\d.]+ MiB in [\d.]+ s$")
        self.assertRegex(steps[-2], r"^quenza: its libraries need GLIBC_2\.\d+ ")
        self.assertEqual(steps[-1], "quenza: the largest parts of the "
                         "payload, and modules imported but not found, are "
                         "listed in %s" % self.path("dist", "main-report.txt"))

    def test_quiet_and_verbose(self):
        self.assertEqual(self.on_pipe("-q"), "")
        listed = self.on_pipe("-v")
        for line in ["  helper  (module, imported by the script)",
                     "  csv  (module, imported by helper)",
                     "  pkg  (module, --hidden-import)",
                     "  pkg/table.csv  (data of a collected package)",
                     "  base_library.zip  (what interpreter start-up "
                     "imports)"]:
            self.assertIn(line + "\n", listed)
        if "_csv" not in sys.builtin_module_names:
            self.assertRegex(listed, r"\n  lib-dynload/_csv\.[^ ]+\.so  "
                                     r"\(extension module, imported by csv\)\n")
        else:
            self.assertNotIn("lib-dynload/_csv", listed)


if __name__ == "__main__":
    unittest.main()
