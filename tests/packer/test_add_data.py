"""--add-data SRC:DEST: DEST is the directory SRC goes into ('.' the top);
SRC a file, a directory or a glob; the form earlier versions took (DEST a
file's own path) keeps working where it can and is refused, saying what
changed, where it renamed the file; the build summary counts the files."""

import os
import sys
import unittest

from packer_support import QUENZA, ScratchTestCase, run
from quenza import QuenzaError
from quenza.format import archive
from quenza.pipeline.wanted import added_data


class AddDataTest(ScratchTestCase):
    def setUp(self):
        super().setUp()
        self.write("in/notes.txt", "n")
        self.write("in/rates.csv", "r")
        self.write("in/assets/logo.png", "l")
        self.write("in/assets/fonts/a.ttf", "a")

    def placed(self, spec):
        """{dest: source relative to in/} of ``spec``, and the notes."""
        notes = []
        files = added_data([spec.replace("IN", self.path("in"))], notes)
        return {d: os.path.relpath(s, self.path("in")) for s, d in files}, notes

    def test_where_each_form_places_its_files(self):
        cases = [
            ("IN/notes.txt", {"notes.txt": "notes.txt"}),
            ("IN/notes.txt:.", {"notes.txt": "notes.txt"}),
            ("IN/notes.txt:docs", {"docs/notes.txt": "notes.txt"}),
            ("IN/notes.txt:docs/v1/", {"docs/v1/notes.txt": "notes.txt"}),
            ("IN/notes.txt:./docs", {"docs/notes.txt": "notes.txt"}),
            # a directory brings its content, by default under its name
            ("IN/assets", {"assets/logo.png": "assets/logo.png",
                           "assets/fonts/a.ttf": "assets/fonts/a.ttf"}),
            ("IN/assets:res", {"res/logo.png": "assets/logo.png",
                               "res/fonts/a.ttf": "assets/fonts/a.ttf"}),
            ("IN/assets:.", {"logo.png": "assets/logo.png",
                             "fonts/a.ttf": "assets/fonts/a.ttf"}),
            # a glob's matches go in by their own names
            ("IN/*.csv:tables", {"tables/rates.csv": "rates.csv"}),
            ("IN/*.[tc]*", {"notes.txt": "notes.txt",
                            "rates.csv": "rates.csv"}),
            ("IN/assets/*:share", {"share/logo.png": "assets/logo.png",
                                   "share/fonts/a.ttf": "assets/fonts/a.ttf"}),
        ]
        for spec, expected in cases:
            with self.subTest(spec=spec):
                placed, notes = self.placed(spec)
                self.assertEqual(placed, expected)
                self.assertEqual(notes, [])

    def test_the_earlier_form_of_a_file_keeps_its_place_with_a_note(self):
        placed, notes = self.placed("IN/notes.txt:docs/notes.txt")
        self.assertEqual(placed, {"docs/notes.txt": "notes.txt"})
        self.assertEqual(len(notes), 1)
        self.assertIn("DEST is the directory the file goes into", notes[0])
        self.assertIn(self.path("in", "notes.txt") + ":docs", notes[0])

    def test_mistakes_are_refused_with_the_fix(self):
        cases = [
            ("IN/notes.txt=docs", "SRC and DEST are separated by a colon: "
             "write --add-data IN/notes.txt:docs"),
            ("IN/notes.txt;docs", "write --add-data IN/notes.txt:docs"),
            # earlier versions renamed the file to DEST
            ("IN/notes.txt:etc/readme.md",
             "DEST is now the directory the file goes into (it was the "
             "file's new path): this would place etc/readme.md/notes.txt"),
            ("IN/*.json:x", "no file matches IN/*.json"),
            ("IN/notes.txt:../up", "no '..'"),
            ("IN/notes.txt:/etc", "DEST /etc is absolute"),
            ("IN/missing:x", "IN/missing: No such file or directory"),
        ]
        for spec, fragment in cases:
            with self.subTest(spec=spec):
                with self.assertRaises(QuenzaError) as caught:
                    self.placed(spec)
                self.assertIn(fragment.replace("IN", self.path("in")),
                              str(caught.exception))


class AddDataBuildTest(ScratchTestCase):
    def test_summary_counts_the_added_files_and_build_file_forms(self):
        self.write("proj/main.py", "print(1)\n")
        self.write("proj/conf/a.ini", "a")
        self.write("proj/conf/b.ini", "b")
        self.write("proj/notes.txt", "n")
        boot = self.fake_bootloader()
        cases = [
            # (build file's add-data, stderr fragment, entries)
            ('["conf:etc", "notes.txt:docs"]', "3 data files",
             ["docs/notes.txt", "etc/a.ini", "etc/b.ini"]),
            # a quenza.toml written for earlier versions
            ('"notes.txt:docs/notes.txt"', "placed at docs/notes.txt as "
             "before, write notes.txt:docs", ["docs/notes.txt"]),
            ('"notes.txt:docs/readme.txt"', "DEST is now the directory", None),
        ]
        for value, fragment, entries in cases:
            with self.subTest(value=value):
                self.write("proj/quenza.toml",
                           'script = "main.py"\nbootloader = %s\npython = %s\n'
                           'add-data = %s\n' % (
                               _toml(boot), _toml(sys.executable), value))
                done = run([sys.executable, QUENZA, "build"],
                           cwd=self.path("proj"))
                self.assertIn(fragment, done.stderr)
                if entries is None:
                    self.assertEqual(done.returncode, 2, done.stderr)
                    continue
                self.assertEqual(done.returncode, 0, done.stderr)
                toc = archive.read_archive(self.path("proj", "dist", "main")).toc
                self.assertEqual(sorted(e.name for e in toc
                                        if e.type_code == "x" and
                                        e.name != "base_library.zip"), entries)


def _toml(text):
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


if __name__ == "__main__":
    unittest.main()
