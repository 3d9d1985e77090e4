"""``quenza build`` without a script reads quenza.toml (or [tool.quenza]
in pyproject.toml) in the current directory, one application or several;
command-line options override it; ``quenza init`` writes one."""

import glob
import os
import sys
import unittest

from packer_support import QUENZA, ScratchTestCase, run
from quenza.format import archive, names
from quenza.command.settings import format_build_file


def pyenv_python(minor):
    found = sorted(glob.glob(os.path.expanduser(
        "~/.pyenv/versions/3.%d.*/bin/python3.%d" % (minor, minor))))
    return found[0] if found else None


class BuildFileTest(ScratchTestCase):
    def setUp(self):
        super().setUp()
        self.write("proj/one.py", "import json\n")
        self.write("proj/two.py", "import csv\n")
        self.boot = self.fake_bootloader()

    def quenza(self, *args):
        return run([sys.executable, QUENZA] + list(args),
                   cwd=self.path("proj"))

    def build_file(self, text, name="quenza.toml"):
        self.write("proj/" + name, text.replace("BOOT", self.boot))

    def options_of(self, exe):
        """The option entries but the glibc floor, which the packed files
        set whatever the build file says."""
        return [e.name for e in archive.read_archive(exe).toc
                if e.type_code == "o" and
                not e.name.startswith(names.OPTION_GLIBC_FLOOR + " ")]

    def test_one_application_and_the_command_line_over_it(self):
        self.build_file('script = "one.py"\nonedir = true\nname = "tool"\n'
                        'bootloader = "BOOT"\npython = %r\n'
                        'python-option = ["u", "W ignore"]\n'
                        'hidden-import = "email.mime.text"\n'
                        % sys.executable)
        done = self.quenza("build", "-q")
        self.assertEqual(done.returncode, 0, done.stderr)
        exe = self.path("proj", "dist", "tool", "tool")
        self.assertEqual(done.stdout, "dist/tool/tool\n")
        self.assertEqual(self.options_of(exe), [
            "u", "W ignore", "qnz-contents-directory _internal"])
        # given options win: mode, list and name
        done = self.quenza("build", "-q", "--onefile", "--python-option", "O",
                           "--name", "other", "--distpath", "out")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.options_of(self.path("proj", "out", "other")),
                         ["O"])

    def test_several_applications_share_defaults(self):
        self.build_file('bootloader = "BOOT"\npython-option = "u"\n'
                        'python = %r\n\n'
                        '[[app]]\nscript = "one.py"\n\n'
                        '[[app]]\nscript = "two.py"\nname = "second"\n'
                        'onedir = true\ncontents-directory = "."\n'
                        % sys.executable)
        done = self.quenza("build", "-q")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.split(), ["dist/one",
                                               "dist/second/second"])
        self.assertEqual(self.options_of(self.path("proj", "dist", "one")),
                         ["u"])
        self.assertTrue(os.path.isfile(self.path(
            "proj", "dist", "second", "base_library.zip")))
        # the command line applies to each; --name would name only one
        done = self.quenza("build", "-q", "--python-option", "v",
                           "--distpath", "o2")
        self.assertEqual(done.returncode, 0, done.stderr)
        for exe in ("o2/one", "o2/second/second"):
            self.assertEqual(self.options_of(self.path("proj", exe))[0], "v")
        done = self.quenza("build", "--name", "x")
        self.assertEqual(done.returncode, 2)
        self.assertIn("--name names one application; the build has 2",
                      done.stderr)

    def test_several_applications_share_only_when_asked(self):
        apps = '\n[[app]]\nscript = "one.py"\n\n[[app]]\nscript = "two.py"\n'
        cases = [
            # (build file's top, command line, does two take from one)
            ("", ["one.py", "two.py"], False),
            ("", ["--no-share", "one.py", "two.py"], False),
            ("", ["--share", "one.py", "two.py"], True),
            ("share = true\n" + apps, [], True),
            ("no-share = false\n" + apps, [], True),
            ("share = true\n" + apps, ["--no-share"], False),
        ]
        for top, args, shared in cases:
            with self.subTest(top=top, args=args):
                self.build_file('bootloader = "BOOT"\npython = %r\n%s'
                                % (sys.executable, top))
                done = self.quenza("build", "-q", *args)
                self.assertEqual(done.returncode, 0, done.stderr)
                toc = archive.read_archive(self.path("proj", "dist", "two")).toc
                self.assertEqual(any(e.type_code == "d" for e in toc), shared)

    def test_pyproject_table(self):
        self.build_file('[project]\nname = "demo"\n\n[tool.quenza]\n'
                        'script = "two.py"\nbootloader = "BOOT"\n'
                        'python = %r\nside-load = true\n' % sys.executable,
                        "pyproject.toml")
        done = self.quenza("build", "-q")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(os.path.isfile(self.path("proj", "dist",
                                                 "two.pkg")))

    def test_init_writes_what_build_reads(self):
        done = self.quenza("init", "--onedir", "--name", "caf\u00e9",
                           "--hidden-import", "csv", "--hidden-import",
                           "email", "--no-strip", "--bootloader", self.boot,
                           "--python", sys.executable, "--compress", "3",
                           "one.py")
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(self.path("proj", "quenza.toml"), encoding="utf-8") as f:
            text = f.read()
        self.assertIn('script = "one.py"\n', text)
        self.assertIn('onedir = true\n', text)
        self.assertIn('hidden-import = ["csv", "email"]\n', text)
        self.assertIn('no-strip = true\n', text)
        self.assertIn('compress = 3\n', text)
        done = self.quenza("build", "-q")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(os.path.isfile(self.path("proj", "dist", "caf\u00e9",
                                                 "caf\u00e9")))
        again = self.quenza("init", "two.py")
        self.assertEqual(again.returncode, 2)
        self.assertIn("quenza.toml exists; --force replaces it", again.stderr)
        self.assertEqual(self.quenza("init", "--force", "one.py",
                                     "two.py").returncode, 0)
        with open(self.path("proj", "quenza.toml")) as f:
            self.assertEqual(f.read().count("[[app]]"), 2)

    @unittest.skipUnless(pyenv_python(8), "no CPython 3.8 under pyenv")
    def test_interpreter_without_tomllib_gets_the_settings_handed_on(self):
        self.build_file('script = "one.py"\nbootloader = "BOOT"\n'
                        'python = "%s"\n' % pyenv_python(8))
        done = self.quenza("build", "-q")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(archive.read_archive(self.path(
            "proj", "dist", "one")).cookie.python_version, 308)

    def test_mistakes_in_the_file(self):
        cases = [
            ('script = "one.py"\nhidden_imports = ["x"]\n',
             "unknown setting 'hidden_imports'"),
            ('script = "one.py"\nonedir = "yes"\n',
             "onedir takes true or false"),
            ('script = "one.py"\nadd-data = 3\n',
             "add-data takes a string or a list of strings"),
            ('onedir = true\n', "application 1 has no script"),
            ('app = 3\n', "must be an array of tables"),
            ('[[app]]\nscript = "one.py"\npython = "python3.8"\n'
             '[[app]]\nscript = "two.py"\n',
             "python applies to the whole build"),
            ('script = "one.py"\nonedir = \n', "is not valid TOML"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                self.build_file(text)
                done = self.quenza("build", "--bootloader", self.boot)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(message, done.stderr)
                self.assertNotIn("Traceback", done.stderr)
        os.unlink(self.path("proj", "quenza.toml"))
        done = self.quenza("build")
        self.assertEqual(done.returncode, 2)
        self.assertIn("no SCRIPT given and no quenza.toml", done.stderr)

    def test_inputs_that_are_not_text_or_too_big_for_an_exec(self):
        # A table far larger than the environment and the command line may
        # carry to a new program reaches an older interpreter all the same.
        big = 'script = "one.py"\n' + "".join("k%d = 1\n" % i for i in range(100000))
        cases = [(b'script = "one\xff.py"\n', None, "is not UTF-8 text: byte 0xff at offset 13"),
                 (big.encode(), None, "unknown setting 'k0'")]
        older = pyenv_python(9) or pyenv_python(8)
        if older:
            cases += [(text, older, message) for text, _, message in cases]
        else:
            with self.subTest(python="an interpreter without tomllib"):
                self.skipTest("no CPython 3.8 or 3.9 under pyenv")
        for text, python, message in cases:
            with self.subTest(python=python, size=len(text)):
                self.write("proj/quenza.toml", text)
                args = ["build", "--bootloader", self.boot] + (
                    ["--python", python] if python else [])
                done = self.quenza(*args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(done.stderr.count("\n"), 1, done.stderr)
                self.assertIn(message, done.stderr)
        os.unlink(self.path("proj", "quenza.toml"))
        self.write("proj/b\udcff.py".encode("utf-8", "surrogateescape").decode(
            "utf-8", "surrogateescape"), "pass\n")
        done = self.quenza("build", "--bootloader", self.boot, "b\udcff.py")
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn("is not UTF-8, which the archive's entry names are: rename the script",
                      done.stderr)
        self.assertNotIn("Traceback", done.stderr)

    def test_values_written_as_toml(self):
        self.assertEqual(format_build_file({
            "name": 'a "q" \u00e9\\', "onedir": True, "compress": 0,
            "add-data": ["x:y"]}).splitlines()[2:], [
            'name = "a \\"q\\" \u00e9\\\\"', "onedir = true", "compress = 0",
            'add-data = ["x:y"]'])


if __name__ == "__main__":
    unittest.main()
