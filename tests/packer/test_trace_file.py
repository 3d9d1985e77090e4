"""The trace file and the places it keeps: the TOML subset written and read
back (and read by tomllib alike where there is one), traces adding up, the
reader's errors, the recorder's relativisation of paths to the package,
the script's tree or the prefix they lie in, and the trace command's
reading of a python command line."""

import importlib.util
import os
import sys
import sysconfig
import unittest

from packer_support import PACKER_DIR, ScratchTestCase
from quenza import QuenzaError
from quenza.collection import trace_file
from quenza.command.trace import split_arguments

RECORDER = os.path.join(PACKER_DIR, "quenza", "runtime", "trace",
                        "qnz_trace.py")


def load_recorder():
    spec = importlib.util.spec_from_file_location("qnz_trace_under_test",
                                                  RECORDER)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def sample_trace():
    trace = trace_file.Trace(python="3.11")
    trace.sections["modules"] = [
        {"name": "app.plugins.csv", "why": "imported through importlib"},
        {"name": "_ctypes", "why": "imported by ctypes"},
    ]
    trace.sections["files"] = [
        {"package": "app", "path": "data/\u00e9t\u00e9 \"q\" \\ x.json",
         "why": "opened by app.loader"},
        {"beside": "script", "path": "conf/tab\there.ini",
         "why": "opened by the script"},
        {"prefix": "base", "path": "lib/python3.11/x\x01y",
         "why": "opened by # not a comment"},
    ]
    trace.sections["libraries"] = [
        {"name": "libqnz.so.1", "found": "/opt/lib/libqnz.so.1",
         "why": "loaded with ctypes by the script"},
    ]
    trace.sections["warnings"] = [
        {"call": "/app/run.py:3 (__main__)", "why": "runs the interpreter"},
    ]
    return trace


class TraceFileText(ScratchTestCase):

    def test_written_trace_reads_back_the_same_and_sorted(self):
        trace = sample_trace()
        text = trace_file.format_trace(trace)
        back = trace_file.read_trace(self.write("a.trace.toml", text))
        self.assertEqual(back.python, "3.11")
        for section in trace_file.SECTIONS:
            self.assertEqual(back.entries(section), sorted(
                trace.entries(section), key=trace_file._sort_key), section)
        # One entry per line: each line of a section is one table.
        self.assertIn('\n  {name = "_ctypes", why = "imported by ctypes"},\n',
                      text)

    @unittest.skipIf(sys.version_info < (3, 11), "tomllib is 3.11 and later")
    def test_tomllib_reads_the_written_trace_as_this_reader_does(self):
        import tomllib
        text = trace_file.format_trace(sample_trace())
        self.assertEqual(tomllib.loads(text), trace_file.parse(text))

    def test_reader_takes_hand_written_toml_of_the_subset(self):
        text = ("# comment\npython = '3.12'  # literal string\n"
                "modules = [ # open\n  {name = \"a\"}, {name = \"b\", "
                "why = \"\\u00e9\\U0001F600\"}\n,]\nfiles = []\n"
                "n = 1_000\nflag = true\nnested = [[1, 2], []]\n")
        self.assertEqual(trace_file.parse(text), {
            "python": "3.12", "modules": [{"name": "a"}, {
                "name": "b", "why": "\u00e9\U0001F600"}],
            "files": [], "n": 1000, "flag": True, "nested": [[1, 2], []]})

    def test_reader_errors_name_the_file_and_line(self):
        cases = [
            ("python = \"3.11\"\npython = \"3.12\"\n", 2, "set twice"),
            ("modules = [\n  {name = \"a\"\n]\n", 2, "expected ','"),
            ("files = [\n\"open\n]\n", 2, "unterminated"),
            ("x = \"\\q\"\n", 1, "bad escape"),
            ("x = \"\\ud800\"\n", 1, "bad escape"),
            ("x = 1.5\n", 1, "not a value"),
            ("x = 1 y\n", 1, "unexpected"),
            ("= 1\n", 1, "expected a key"),
        ]
        for text, line, words in cases:
            with self.subTest(text=text):
                with self.assertRaisesRegex(
                        QuenzaError, r"^t\.toml line %d: .*%s" % (line, words)):
                    trace_file.parse(text, "t.toml")

    def test_a_file_that_is_not_a_trace_is_refused_naming_it(self):
        cases = [
            "modules = \"pkg\"\n",
            "files = [{package = \"a\", size = \"1\"}]\n",
            "files = [{package = \"a\", path = 1}]\n",
            "python = 3\n",
        ]
        for text in cases:
            with self.subTest(text=text):
                path = self.write("bad.trace.toml", text)
                with self.assertRaisesRegex(QuenzaError, "bad.trace.toml"):
                    trace_file.read_trace(path)

    def test_traces_add_up_and_an_entry_keeps_its_first_reason(self):
        first = sample_trace()
        second = trace_file.Trace(python="3.11")
        second.sections["modules"] = [
            {"name": "_ctypes", "why": "imported by something else"},
            {"name": "json", "why": "imported by the script"}]
        first.add(second)
        self.assertEqual(first.entries("modules"), [
            {"name": "app.plugins.csv", "why": "imported through importlib"},
            {"name": "_ctypes", "why": "imported by ctypes"},
            {"name": "json", "why": "imported by the script"}])

    def test_recorded_documents_of_several_processes_merge(self):
        parent = {"python": "3.11", "modules": [{"name": "a", "why": "x"}],
                  "files": [{"beside": "script", "path": "c", "why": "y",
                             "size": 3}]}
        child = {"python": "3.11", "modules": [{"name": "a", "why": "z"},
                                               {"name": "b", "why": "w"}]}
        trace = trace_file.from_recorded([parent, child])
        self.assertEqual([e["name"] for e in trace.entries("modules")],
                         ["a", "b"])
        # Keys the file does not know are dropped.
        self.assertEqual(trace.entries("files"),
                         [{"beside": "script", "path": "c", "why": "y"}])


class Relativisation(ScratchTestCase):
    """qnz_trace.Places: a path is kept relative to the innermost package
    directory holding it, else to the script's directory, else to the
    prefix, else not at all."""

    def test_places_of_paths(self):
        recorder = load_recorder()
        root = self.tmp
        places = recorder.Places(
            os.path.join(root, "app"),
            packages={os.path.join(root, "site", "pkg"): "pkg",
                      os.path.join(root, "site", "pkg", "sub"): "pkg.sub",
                      os.path.join(root, "app", "own"): "own"},
            prefix=os.path.join(root, "venv"),
            base_prefix=os.path.join(root, "usr"))
        cases = [
            ("site/pkg/data/x.json", {"package": "pkg",
                                      "path": "data/x.json"}),
            ("site/pkg/sub/y.txt", {"package": "pkg.sub", "path": "y.txt"}),
            ("site/pkg/sub", {"package": "pkg.sub", "path": ""}),
            ("app/own/conf.ini", {"package": "own", "path": "conf.ini"}),
            ("app/plugins/a.txt", {"beside": "script",
                                   "path": "plugins/a.txt"}),
            ("app", {"beside": "script", "path": ""}),
            ("venv/lib/x", {"prefix": "prefix", "path": "lib/x"}),
            ("usr/share/y", {"prefix": "base", "path": "share/y"}),
            # A sibling whose name starts like a root is outside it.
            ("app2/x", None), ("site/pkg2/x", None), ("usrx/y", None),
            ("elsewhere/z", None),
        ]
        for relative, expected in cases:
            with self.subTest(path=relative):
                self.assertEqual(places.find(os.path.join(root, relative)),
                                 expected)


    def test_metadata_and_hidden_files_are_seen_not_packed(self):
        recorder = load_recorder()
        root = self.tmp
        places = recorder.Places(os.path.join(root, "app"), packages={},
                                 prefix=os.path.join(root, "usr"),
                                 base_prefix=os.path.join(root, "usr"))
        cases = [
            ("usr/lib/site/Foo-1.0.dist-info/entry_points.txt", "unpacked"),
            ("usr/lib/site/foo.egg-info/PKG-INFO", "unpacked"),
            ("app/.pytest_cache/v/x", "unpacked"),
            ("app/conf/.hidden", "unpacked"),
            ("app/conf/visible.ini", "files"),
            ("usr/share/foo.info/x", "files"),
        ]
        for relative, section in cases:
            with self.subTest(path=relative):
                result = {"files": [], "unpacked": []}
                recorder._place(result, "files", places,
                                os.path.join(root, relative), "opened by x")
                self.assertEqual([k for k, v in result.items() if v], [section])


class PlacesOnTheBuildMachine(unittest.TestCase):
    """pipeline.traced: where an entry of the trace lies here, and where it
    goes in the run directory."""

    def test_entries_are_found_again_from_their_roots(self):
        from quenza.collection import collect
        from quenza.pipeline import traced
        stdlib = sysconfig.get_paths()["stdlib"]
        inside = os.path.relpath(stdlib, sys.base_prefix)
        places = traced._Places(collect.Collection(), "/srv/app/run.py")
        cases = [
            ({"beside": "script", "path": "conf/a.ini"},
             ("/srv/app/conf/a.ini", "conf/a.ini")),
            ({"prefix": "base", "path": inside + "/json/x.txt"},
             (stdlib + "/json/x.txt", "json/x.txt")),
            ({"prefix": "base", "path": "share/y"},
             (sys.base_prefix + "/share/y", "share/y")),
            ({"prefix": "prefix", "path": "share/y"},
             (sys.prefix + "/share/y", "share/y")),
            ({"prefix": "elsewhere", "path": "y"}, None),
            ({"beside": "script", "path": "../etc/passwd"}, None),
            ({"beside": "script", "path": "/etc/passwd"}, None),
            # A package the build did not collect is not found.
            ({"package": "nowhere", "path": "x"}, None),
        ]
        for entry, expected in cases:
            with self.subTest(entry=entry):
                self.assertEqual(places.find(entry), expected)


class Events(ScratchTestCase):
    """How the hook reads the events' arguments: which opens read, and
    which directory a glob lists."""

    def test_opens_for_reading_are_recorded(self):
        cases = [
            (("f", "r", 0), True), (("f", "rb", 0), True), (("f", "r+", 0), True),
            (("f", "w", 0), False), (("f", "ab", 0), False), (("f", "x", 0), False),
            (("f", None, os.O_RDONLY), True),
            (("f", None, os.O_RDONLY | os.O_CREAT), False),
            (("f", None, os.O_WRONLY), False), ((3, "r", 0), False),
        ]
        for args, recorded in cases:
            with self.subTest(args=args):
                recorder = load_recorder()
                recorder._on_open(args)
                self.assertEqual(bool(recorder._records["opened"]), recorded)

    def test_a_glob_lists_the_directory_before_its_first_wildcard(self):
        root = self.tmp
        cases = [
            (("plugins/*.txt", False), "plugins"),
            (("*.txt", False), "."),
            ((root + "/a/b*/c", True), root + "/a"),
            (("/*", False), "/"),
            (("p/*.cfg", False, root, None), root + "/p"),
            (("p/*.cfg", False, None, None), "p"),
            (("p/*.cfg", False, None, 5), None),
        ]
        for args, listed in cases:
            with self.subTest(args=args):
                recorder = load_recorder()
                recorder._GLOB_2 = len(args) > 2
                recorder._on_glob(args)
                self.assertEqual(list(recorder._records["listed"]),
                                 [] if listed is None else [os.path.abspath(listed)])

    def test_older_interpreters_glob_event_alone_is_read(self):
        recorder = load_recorder()
        recorder._GLOB_2 = True
        recorder._on_glob(("x/*", False))  # the "glob.glob/2" after it says it
        self.assertEqual(recorder._records["listed"], {})


class CommandLine(unittest.TestCase):

    def test_interpreter_options_are_told_from_what_runs(self):
        cases = [
            (["app.py", "-v", "x"], [], ["app.py", "-v", "x"]),
            (["-m", "pytest", "tests/"], [], ["-m", "pytest", "tests/"]),
            (["-X", "dev", "-W", "error", "-u", "-c", "pass", "-m"],
             ["-X", "dev", "-W", "error", "-u"], ["-c", "pass", "-m"]),
            (["-B", "run.py"], ["-B"], ["run.py"]),
        ]
        for args, options, run in cases:
            with self.subTest(args=args):
                self.assertEqual(split_arguments(args), (options, run))

    def test_nothing_to_run_is_an_error(self):
        for args in ([], ["-u"], ["-m"]):
            with self.subTest(args=args):
                with self.assertRaises(QuenzaError):
                    split_arguments(args)


if __name__ == "__main__":
    unittest.main()
