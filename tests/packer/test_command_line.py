"""What a new user meets first on the command line: the version, a
mistyped option answered with the command's usage and the closest option,
a syntax error shown as the interpreter shows it, init of a script that is
not there, and which of two build files a build reads."""

import os
import sys
import unittest

from packer_support import QUENZA, ScratchTestCase, run
from quenza import __version__


class CommandLineTest(ScratchTestCase):
    def quenza(self, *args):
        return run([sys.executable, QUENZA] + list(args), cwd=self.path("proj"))

    def setUp(self):
        super().setUp()
        self.write("proj/app.py", "print(1)\n")
        self.boot = self.fake_bootloader()

    def test_version(self):
        for flag in ("-V", "--version"):
            with self.subTest(flag=flag):
                done = self.quenza(flag)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout, "quenza %s\n" % __version__)

    def test_unknown_option_gets_the_usage_and_the_closest_option(self):
        cases = [
            # (command line, usage line, what the error says)
            (["build", "--onefil", "app.py"], "usage: quenza build ",
             "quenza build: error: unrecognized arguments: --onefil "
             "(did you mean --onefile?)"),
            (["build", "app.py", "--hiden-import=csv"], "usage: quenza build ",
             "(did you mean --hidden-import?)"),
            (["init", "--onedri", "app.py"], "usage: quenza init ",
             "(did you mean --onedir?)"),
            (["inspect", "--jsn", "app"], "usage: quenza inspect ",
             "(did you mean --json?)"),
            (["--verison"], "usage: quenza ", "(did you mean --version?)"),
            (["build", "--zzzzzz", "app.py"], "usage: quenza build ",
             "unrecognized arguments: --zzzzzz\n"),
        ]
        for argv, usage, said in cases:
            with self.subTest(argv=argv):
                done = self.quenza(*argv)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertTrue(done.stderr.startswith(usage), done.stderr)
                self.assertIn(said, done.stderr)

    def test_syntax_error_shows_file_line_column_and_a_caret(self):
        cases = [
            # (the application's text, the lines after "quenza: error: ")
            ("import os\nx = (1,\n    2 +* 3)\n",
             ["syntax error in app.py, line 3, column 8: invalid syntax",
              "    2 +* 3)", "       ^"]),
            # found by compiling, not by parsing
            ("import os\nreturn 5\n",
             ["syntax error in app.py, line 2, column 1: 'return' outside "
              "function", "    return 5", "    ^"]),
        ]
        for text, lines in cases:
            with self.subTest(text=text):
                self.write("proj/app.py", text)
                done = self.quenza("build", "--python", sys.executable,
                                   "--bootloader", self.boot, "app.py")
                self.assertEqual(done.returncode, 2, done.stderr)
                said = done.stderr.split("quenza: error: ", 1)[-1]
                # 3.10 and later mark the whole operand where older ones
                # mark its start.
                self.assertEqual(said.splitlines()[:2], lines[:2])
                self.assertTrue(said.splitlines()[2].startswith(lines[2]),
                                said)

    def test_init_refuses_a_missing_script(self):
        done = self.quenza("init", "nothing.py")
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn("script not found: nothing.py", done.stderr)
        self.assertFalse(self.exists("proj/quenza.toml"))

    def test_build_says_which_build_file_it_reads(self):
        self.write("proj/quenza.toml", 'script = "app.py"\nbootloader = "%s"\n'
                   'python = "%s"\n' % (self.boot, sys.executable))
        self.write("proj/pyproject.toml", '[tool.quenza]\nscript = "other.py"\n')
        done = self.quenza("build", "-q")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("reading the settings of ./quenza.toml; the "
                      "[tool.quenza] table of ./pyproject.toml is not read",
                      done.stderr)
        self.assertTrue(self.exists("proj/dist/app"))

    def exists(self, relative):
        return os.path.exists(self.path(*relative.split("/")))


if __name__ == "__main__":
    unittest.main()
