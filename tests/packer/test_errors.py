"""Mistakes a user makes, each with a message that names the thing and the
fix, exit status 2 and no traceback; an interrupted build says so in one
line and leaves nothing behind."""

import os
import signal
import subprocess
import sys
import time
import unittest
from unittest import mock

from packer_support import QUENZA, ScratchTestCase, run
from quenza import QuenzaError
from quenza.native import interpreter
from quenza.output import onedir
from quenza.pipeline.build import build
from quenza.options.build_options import BuildOptions


class UserErrorTable(ScratchTestCase):
    def test_messages(self):
        script = self.write("app/main.py", "print(1)\n")
        data = self.write("app/data.txt", "x")
        boot = self.fake_bootloader()
        dist = self.path("dist")
        base = ["build", "--bootloader", boot, "--distpath", dist]
        cases = [
            (["--name", "bin/app", script],
             "--name 'bin/app' is not a plain file name: it holds '/'; "
             "choose the directory with --distpath"),
            (["--name", "..", script], "--name '..' is not a plain file "
                                       "name: '.' and '..' name directories"),
            (["--python", "/bin/true", script],
             "--python /bin/true (/bin/true) is not a Python interpreter: "
             "it did not run a line of Python (exit status 0)"),
            (["--python", "/bin/false", script],
             "is not a Python interpreter"),
            (["--python", "no-such-python3", script],
             "Python interpreter not found: no-such-python3"),
            (["--add-data", data + ":/etc/app", script],
             "DEST /etc/app is absolute, but added files go under the "
             "directory the application runs from (sys._ZEBPASS): give a "
             "relative DEST such as etc/app"),
            (["--add-data", self.path("nothing") + ":x", script],
             "nothing: No such file or directory"),
            (["--contents-directory", "lib", script],
             "--contents-directory needs --onedir"),
            (["--onedir", "--contents-directory", "../up", script],
             "--contents-directory must be a relative path"),
            ([self.path("app", "missing.py")], "script not found: "),
            (["--bootloader", self.path("none"), script],
             "bootloader not found: "),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                done = run([sys.executable, QUENZA] + base + args,
                           cwd=self.tmp)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertTrue(done.stderr.startswith("quenza: error: "),
                                done.stderr)
                self.assertIn(message, done.stderr)
                self.assertNotIn("Traceback", done.stderr)
        self.assertFalse(os.path.exists(dist))

    def test_interpreter_without_a_shared_library(self):
        real = interpreter.sysconfig.get_config_var
        with mock.patch.object(interpreter.sysconfig, "get_config_var",
                               lambda n: 0 if n == "Py_ENABLE_SHARED"
                               else real(n)), \
                mock.patch.object(interpreter, "is_debian_interpreter",
                                  lambda path: False):
            with self.assertRaises(QuenzaError) as caught:
                interpreter.python_library()
        self.assertIn("no shared Python library for %s" % sys.executable,
                      str(caught.exception))
        self.assertIn("./configure --enable-shared", str(caught.exception))
        self.assertIn("PYTHON_CONFIGURE_OPTS=--enable-shared pyenv install",
                      str(caught.exception))


class InterruptedBuildTest(ScratchTestCase):
    def test_ctrl_c_prints_one_line_and_leaves_nothing(self):
        script = self.write("app/main.py", "print(1)\n")
        # Random bytes do not compress: deflating them keeps the build in
        # its writing step for a few seconds.
        self.write("app/big.bin", os.urandom(48 << 20))
        dist = self.path("out", "dist")
        process = subprocess.Popen(
            [sys.executable, QUENZA, "build", "--bootloader",
             self.fake_bootloader(), "--python", sys.executable,
             "--distpath", dist, "--compress", "9", "--add-data",
             self.path("app", "big.bin"), script],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.tmp,
            universal_newlines=True)
        lines = []
        for line in process.stderr:
            lines.append(line)
            if line.startswith("quenza: compressing and writing"):
                time.sleep(0.3)
                process.send_signal(signal.SIGINT)
                break
        rest = process.stderr.read()
        process.stderr.close()
        process.stdout.close()
        self.assertEqual(process.wait(timeout=120), 130, lines + [rest])
        self.assertEqual(rest, "quenza: interrupted; nothing was left "
                               "behind\n")
        self.assertFalse(os.path.exists(self.path("out")),
                         os.listdir(self.path("out"))
                         if os.path.exists(self.path("out")) else None)

    def test_interrupted_onedir_rebuild_keeps_the_previous_build(self):
        options = dict(script=self.write("app/main.py", "print(1)\n"),
                       distpath=self.path("dist"), onedir=True,
                       bootloader=self.fake_bootloader())
        exe = build(BuildOptions(**options))
        before = sorted(os.listdir(os.path.dirname(exe)))
        beside = sorted(os.listdir(self.path("dist")))
        placed = []

        def place(*args):
            placed.append(args)
            if len(placed) == 2:
                raise KeyboardInterrupt
            return real_place(*args)

        real_place = onedir._place_file
        with mock.patch.object(onedir, "_place_file", place):
            with self.assertRaises(KeyboardInterrupt):
                build(BuildOptions(**options))
        self.assertEqual(sorted(os.listdir(self.path("dist"))), beside)
        self.assertEqual(sorted(os.listdir(os.path.dirname(exe))), before)
        self.assertTrue(os.path.isfile(os.path.join(
            os.path.dirname(exe), "_internal", "base_library.zip")))


if __name__ == "__main__":
    unittest.main()
