"""``quenza inspect``: a one-file executable, a onedir folder, a
side-loaded executable; the Python version, library, options, glibc floor
and entries, as text and as JSON; --extract; --verify against the digests
the packer records, failing on an executable the test damages."""

import json
import os
import re
import shutil
import subprocess
import sys
import unittest
import zlib

from packer_support import QUENZA, ScratchTestCase, run
from quenza.format import archive
from quenza.native import interpreter
from quenza.pipeline.build import build
from quenza.options.build_options import BuildOptions


class InspectTest(ScratchTestCase):
    @classmethod
    def setUpClass(cls):
        # One set of builds for every test: building is the slow part.
        cls.work = ScratchTestCase("run")
        cls.work.setUp()
        w = cls.work
        script = w.write("app/main.py", "import json\n")
        w.write("app/pkg/__init__.py", "")
        w.write("app/pkg/notes.txt", "a note\n" * 200)
        boot = w.fake_bootloader()
        cls.onefile = build(BuildOptions(
            script=script, distpath=w.path("dist"), bootloader=boot,
            hidden_imports=["pkg"], python_options=["u"]))
        cls.onedir = build(BuildOptions(
            script=script, distpath=w.path("dir"), bootloader=boot,
            onedir=True, hidden_imports=["pkg"]))
        cls.side = build(BuildOptions(
            script=script, distpath=w.path("side"), bootloader=boot,
            side_load=True, name="sider"))

    @classmethod
    def tearDownClass(cls):
        cls.work.doCleanups()

    def inspect(self, *args):
        return run([sys.executable, QUENZA, "inspect"] + list(args))

    def test_what_is_shown(self):
        done = self.inspect(self.onefile)
        self.assertEqual(done.returncode, 0, done.stderr)
        version = "%d.%d" % sys.version_info[:2]
        library = os.path.basename(interpreter.python_library())
        self.assertIn("python: %s (%s)\n" % (version, library), done.stdout)
        recorded = re.search(r"options: u, qnz-glibc-floor (2\.\d+)\n",
                             done.stdout)
        self.assertIsNotNone(recorded, done.stdout)
        self.assertIn("digests: recorded (SHA-256)\n", done.stdout)
        floor = re.search(r"glibc: (2\.\d+) or newer \(the newest symbol "
                          r"version needed, by [^)]+\)\n", done.stdout).group(1)
        # The recorded floor leaves out the bootloader, which the loader
        # checks itself before the bootloader runs.
        self.assertLessEqual(tuple(map(int, recorded.group(1).split("."))),
                             tuple(map(int, floor.split("."))))
        # at least what the interpreter library needs, as binutils reads it
        self.assertGreaterEqual(tuple(map(int, floor.split("."))), tuple(
            map(int, objdump_floor(interpreter.python_library()).split("."))))
        self.assertRegex(done.stdout, r"\n +x +\d+ +\d+ +1400 +yes  "
                                      r"pkg/notes\.txt\n")
        self.assertRegex(done.stdout, r"\n +b +\d+ +(\d+) +\1 +no  %s\n"
                         % re.escape(library))

    def test_folder_and_side_loaded(self):
        folder = os.path.dirname(self.onedir)
        for given in (folder, folder + "/", self.onedir):
            with self.subTest(given=given):
                done = self.inspect(given)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("archive: %s\n" % self.onedir, done.stdout)
                self.assertRegex(done.stdout,
                                 r"options: qnz-contents-directory _internal, "
                                 r"qnz-glibc-floor 2\.\d+\n")
                self.assertRegex(done.stdout, r"glibc: 2\.\d+ or newer")
        done = self.inspect(self.side)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("archive: %s.pkg\nexecutable: %s (side-loaded)\n"
                      % (self.side, self.side), done.stdout)
        os.rename(self.side + ".pkg", self.side + ".gone")
        try:
            done = self.inspect(self.side)
        finally:
            os.rename(self.side + ".gone", self.side + ".pkg")
        self.assertEqual(done.returncode, 2)
        self.assertIn("is side-loaded, but its archive %s.pkg is missing"
                      % self.side, done.stderr)

    def test_json_says_the_same(self):
        text = self.inspect(self.onefile).stdout
        described = json.loads(self.inspect("--json", self.onefile).stdout)
        self.assertEqual(described["python_version"],
                         sys.version_info[0] * 100 + sys.version_info[1])
        self.assertIn("glibc: %s or" % described["glibc_floor"], text)
        self.assertEqual(described["options"][0], "u")
        self.assertRegex(described["options"][1], r"^qnz-glibc-floor 2\.\d+$")
        self.assertEqual(len(described["options"]), 2)
        self.assertEqual(len(described["entries"]),
                         int(re.search(r"entries: (\d+)", text).group(1)))
        notes = [e for e in described["entries"]
                 if e["name"] == "pkg/notes.txt"][0]
        self.assertEqual((notes["type"], notes["unpacked"], notes["compressed"]),
                         ("x", 1400, True))

    def test_extract(self):
        out = self.path("out")
        done = self.inspect("--extract", "pkg/notes.txt", "-o", out,
                            self.onefile)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(out, "pkg", "notes.txt")) as f:
            self.assertEqual(f.read(), "a note\n" * 200)
        done = self.inspect("--extract", "nothing", self.onefile)
        self.assertEqual(done.returncode, 2)
        self.assertIn("no entry 'nothing'", done.stderr)

    def test_verify_whole_and_damaged(self):
        done = self.inspect("--verify", self.onefile)
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertRegex(done.stdout, r"^ok: \d+ entries match their digests")
        info = archive.read_archive(self.onefile)
        for name, compressed in (("pkg/notes.txt", True),
                                 ("base_library.zip", False)):
            with self.subTest(name=name):
                entry = [e for e in info.toc if e.name == name][0]
                self.assertEqual(entry.compressed, compressed)
                damaged = self.path("damaged")
                shutil.copy(self.onefile, damaged)
                with open(damaged, "r+b") as f:
                    f.seek(info.archive_start + entry.data_offset +
                           entry.data_length // 2)
                    byte = f.read(1)
                    f.seek(-1, os.SEEK_CUR)
                    f.write(bytes([byte[0] ^ 0x55]))
                done = self.inspect("--verify", damaged)
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertIn("damaged: %s: " % name, done.stdout)
                self.assertEqual(done.stdout.count("damaged:"), 1)

    def test_verify_of_an_archive_without_digests(self):
        exe = build(BuildOptions(
            script=self.write("old/main.py", "pass\n"),
            distpath=self.path("old-dist"), bootloader=self.fake_bootloader(),
            digests=False))
        done = self.inspect("--verify", exe)
        self.assertEqual(done.returncode, 0)
        self.assertIn("no digests recorded", done.stdout)


class InflateBombTest(ScratchTestCase):
    """An entry whose TOC declares 1 KiB but whose data inflates to 256 MiB
    is reported as damaged by --verify and --extract, in bounded memory,
    without a traceback."""

    def write_bomb(self):
        data = zlib.compress(b"\0" * (256 << 20), 9)
        toc = archive.encode_toc_entry("bomb.txt", "x", 0, len(data), 1024, True)
        cookie = archive.encode_cookie(len(data) + len(toc) + archive.COOKIE_SIZE,
                                       len(data), len(toc), 311, "libpython3.11.so.1.0")
        return self.write("bomb/app", b"\x7fELF stand-in\n" + data + toc + cookie, 0o755)

    def test_an_entry_that_inflates_past_its_length_is_damaged(self):
        bomb = self.write_bomb()
        for args, status in ((["--verify"], 1), (["--extract", "bomb.txt", "-o",
                                                  self.path("out")], 2)):
            with self.subTest(args=args):
                # Run in a child whose address space would not hold the
                # inflated data: memory is what an unbounded inflate takes.
                done = run(["prlimit", "--as=%d" % (200 << 20), sys.executable, QUENZA,
                            "inspect"] + args + [bomb])
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                self.assertNotIn("Traceback", done.stderr)
                self.assertIn("bomb.txt", done.stdout + done.stderr)
                self.assertIn("inflates to more than the 1024 bytes its TOC declares",
                              done.stdout + done.stderr)
        self.assertFalse(os.path.exists(self.path("out", "bomb.txt")))


def objdump_floor(path):
    """binutils' own reading of the newest GLIBC_ version needed."""
    out = subprocess.run(["objdump", "-p", path], stdout=subprocess.PIPE,
                         universal_newlines=True).stdout
    versions = [tuple(map(int, m)) for m in
                re.findall(r"GLIBC_(\d+)\.(\d+)\b", out)]
    return "%d.%d" % max(versions)


if __name__ == "__main__":
    unittest.main()
