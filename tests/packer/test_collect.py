"""Collection: the module graph, rules files, metadata, the report, and
one packed application that runs what they bring."""

import importlib.machinery
import os
import shutil
import sys
import sysconfig
import unittest
from unittest import mock

import packer_support
from packer_support import ScratchTestCase, real_bootloader, run
from quenza.collection import collect, graph
from quenza.output import report
from quenza.pipeline.build import build
from quenza.options.build_options import BuildOptions

EXT_SUFFIX = importlib.machinery.EXTENSION_SUFFIXES[0]

DEMO_DIST = {
    "lib/demo/__init__.py": "",
    "lib/demo/cli.py": "import json\ndef main():\n    print('demo cli')\n",
    "lib/demo/table.json": "{}\n",
    "lib/demo-1.0.dist-info/METADATA": "Metadata-Version: 2.1\nName: demo\n"
                                       "Version: 1.0\n",
    "lib/demo-1.0.dist-info/top_level.txt": "demo\n",
    "lib/demo-1.0.dist-info/entry_points.txt":
        "[console_scripts]\ndemo = demo.cli:main\n",
}


class CollectTestCase(ScratchTestCase):
    def tree(self, files):
        for relative, content in files.items():
            self.write(relative, content)

    def collect(self, script, **kwargs):
        with mock.patch.object(sys, "path", [self.path("lib")] + sys.path):
            return collect.collect(self.path(script), **kwargs)


class GraphTest(CollectTestCase):
    def test_deep_import_chain_builds(self):
        depth = 3 * sys.getrecursionlimit()
        files = {"app/main.py": "import m0\n"}
        for n in range(depth):
            files["app/m%d.py" % n] = "import m%d\n" % (n + 1)
        files["app/m%d.py" % depth] = ""
        self.tree(files)
        names = {m.name for m in self.collect("app/main.py").modules}
        self.assertIn("m%d" % depth, names)

    def test_namespace_package_of_one_extension_module(self):
        json_ext = collect.extension_module("_json")
        if json_ext is None:
            self.skipTest("_json is built in here")
        self.tree({"app/main.py": "import nsx._json\n"})
        os.makedirs(self.path("app", "nsx"))
        shutil.copy(json_ext.source, self.path("app", "nsx", "_json" + EXT_SUFFIX))
        found = self.collect("app/main.py")
        self.assertIn(("nsx._json", "nsx/_json" + EXT_SUFFIX),
                      [(e.name, e.dest) for e in found.extensions])
        self.assertIn(("nsx", True, os.devnull),
                      [(m.name, m.is_package, m.source) for m in found.modules])

    def test_library_code_unparsable_or_unread_is_a_warning(self):
        self.tree({"app/main.py": "import badlib\n",
                   "lib/badlib.py": "def (:\n"})
        found = self.collect("app/main.py")
        self.assertTrue(any("badlib" in w for w in found.warnings),
                        found.warnings)

    def test_development_modules_follow_module_level_imports_only(self):
        self.tree({"app/main.py": "import gui, lazy\n",
                   "lib/gui.py": "import tkinter\n",
                   "lib/lazy.py": "def selftest():\n    import doctest\n"})
        found = self.collect("app/main.py")
        names = {m.name for m in found.modules} | \
            {e.name for e in found.extensions}
        if collect.extension_module("_tkinter") is not None:
            self.assertIn("_tkinter", names)
        self.assertIn("tkinter", names)
        self.assertNotIn("doctest", names)
        self.assertIn("left out doctest\n    imported by lazy (inside a "
                      "function)", report.text(found))

    def test_computed_imports_of_the_standard_library(self):
        # zoneinfo (3.9 and later) calls sysconfig when imported
        self.tree({"app/main.py": "try:\n    import zoneinfo\n"
                                  "except ImportError:\n    import sysconfig\n"
                                  "print('x'.encode('shift_jis'))\n"})
        found = self.collect("app/main.py")
        names = {m.name for m in found.modules} | \
            {e.name for e in found.extensions}
        self.assertIn(collect.sysconfigdata_name(), names)
        for codec in ("_codecs_jp", "_multibytecodec"):
            if collect.extension_module(codec) is not None:
                self.assertIn(codec, names)

    def test_fallback_imports_only_when_the_first_choice_is_missing(self):
        # in the standard library; a library's except blocks are followed
        # (test_dynamic_imports)
        self.tree({"app/main.py": "import chooser\n",
                   "lib/chooser.py":
                       "try:\n    import json\nexcept ImportError:\n"
                       "    import fallback_a\n"
                       "try:\n    import not_installed\nexcept ImportError:\n"
                       "    import fallback_b\n",
                   "lib/fallback_a.py": "", "lib/fallback_b.py": ""})
        chooser, is_stdlib = self.path("lib", "chooser.py"), graph.is_stdlib
        with mock.patch.object(graph, "is_stdlib",
                               lambda p: p == chooser or is_stdlib(p)):
            names = {m.name for m in self.collect("app/main.py").modules}
        self.assertIn("fallback_b", names)
        self.assertNotIn("fallback_a", names)

    def test_report_tells_optional_imports_from_gaps(self):
        self.tree({"app/main.py": "import lib1\nimport gone_top\n",
                   "lib/lib1.py": "try:\n    import gone_try\nexcept "
                                  "ImportError:\n    pass\n"
                                  "def f():\n    import gone_fn\n"})
        found = self.collect("app/main.py")
        text = report.text(found)
        for line in ("missing gone_top\n    imported by __main__ "
                     "(module level)",
                     "missing gone_try\n    imported by lib1 (inside a try)",
                     "missing gone_fn\n    imported by lib1 (inside a "
                     "function)"):
            self.assertIn(line, text)
        self.assertEqual(found.missing, ["gone_top"])

    def test_python_files_outside_a_libraries_packages_are_data_it_runs(self):
        # A migration template's env.py, copied and run by path: data of
        # its package, whose imports of the standard library and of its
        # own package are followed (another distribution's come in an
        # example's imports). A namespace package's module comes as a
        # module, a package's own unused module not at all.
        self.tree({"app/main.py": "import tmpl\nimport tmpl.ns.mod\n",
                   "lib/tmpl/__init__.py": "",
                   "lib/tmpl/unused.py": "",
                   "lib/tmpl/runner.py": "",
                   "lib/tmpl/templates/basic/env.py":
                       "import logging.config\nfrom tmpl.runner import run\n"
                       "import other_dist\nfrom . import nothing\n"
                       "import unittest\n",
                   "lib/tmpl/templates/basic/script.py.mako": "${up}\n",
                   "lib/tmpl/ns/mod.py": "",
                   "lib/other_dist.py": ""})
        found = self.collect("app/main.py")
        names = {m.name for m in found.modules}
        self.assertTrue({"logging.config", "tmpl.runner", "tmpl.ns.mod"} <= names)
        self.assertFalse({"other_dist", "unittest", "tmpl.unused"} & names)
        self.assertEqual(sorted(dest for _, dest in found.data_files
                                if dest.startswith("tmpl/")),
                         ["tmpl/templates/basic/env.py",
                          "tmpl/templates/basic/script.py.mako"])

    def test_report_puts_modules_of_other_systems_apart(self):
        self.tree({"app/main.py": "import lib2\nimport gone_top\n",
                   "lib/lib2.py": "try:\n    import nt, msvcrt\n"
                                  "except ImportError:\n    import gone_try\n"
                                  "try:\n    from org.python.core import X\n"
                                  "    import java.lang\n"
                                  "except ImportError:\n    pass\n"
                                  "import vms_lib, _scproxy, ntpath\n"})
        text = report.text(self.collect("app/main.py"))
        gaps, _, rest = text.partition("Modules of other systems")
        for name in ("gone_top", "gone_try"):
            self.assertIn("missing %s\n" % name, gaps)
        cases = [("nt", "Windows"), ("msvcrt", "Windows"), ("org", "Jython"),
                 ("java", "Jython"), ("vms_lib", "OpenVMS"),
                 ("_scproxy", "macOS")]
        for name, system in cases:
            with self.subTest(name=name):
                self.assertNotIn("missing %s\n" % name, gaps)
                self.assertIn("other system %s (%s)\n" % (name, system), rest)
                block = rest.split("other system %s (" % name)[1]
                self.assertIn("imported by lib2",
                              block.split("\nother system")[0])


class MetadataAndRulesTest(CollectTestCase):
    def test_console_script_entry_point_and_its_metadata(self):
        self.tree(dict(DEMO_DIST, **{"bin/demo": (
            "import sys\nfrom importlib.metadata import distribution\n"
            "def load_entry_point(spec, group, name):\n    pass\n"
            "sys.exit(load_entry_point('demo==1.0', 'console_scripts', "
            "'demo')())\n")}))
        found = self.collect("bin/demo")
        self.assertIn("demo.cli", {m.name for m in found.modules})
        dests = {d for _, d in found.metadata_files}
        self.assertIn("demo-1.0.dist-info/entry_points.txt", dests)
        self.assertIn("demo/table.json", {d for _, d in found.data_files})

    def test_rules_from_a_hooks_directory(self):
        self.tree(dict(DEMO_DIST, **{
            "app/main.py": "import demo\n",
            "lib/demo/plugins/__init__.py": "",
            "lib/demo/plugins/one.py": "import csv\n",
            "rules/demo.py": "def hook(rules):\n"
                             "    rules.collect_submodules('demo.plugins')\n"
                             "    rules.exclude('demo.cli')\n"
                             "    rules.runtime_hook('rth.py')\n",
            "rules/rth.py": "print('hook ran')\n"}))
        found = self.collect("app/main.py", hooks_dirs=[self.path("rules")])
        names = {m.name for m in found.modules}
        self.assertTrue({"demo.plugins.one", "csv"} <= names, names)
        self.assertEqual(found.runtime_hooks, [self.path("rules", "rth.py")])

    def test_plugin_entry_point_that_names_no_module_is_a_warning(self):
        # "broken = :main" names an attribute and no module; the packer
        # stopped with an AttributeError on it
        self.tree(dict(DEMO_DIST, **{
            "app/main.py": "import demo\n",
            "lib/demo-1.0.dist-info/entry_points.txt":
                "[demo.plugins]\nbroken = :main\ngood = demo.cli:main\n",
            "rules/demo.py": "def hook(rules):\n"
                             "    rules.entry_point_modules('demo.plugins')\n"}))
        found = self.collect("app/main.py", hooks_dirs=[self.path("rules")])
        self.assertIn("demo.cli", {m.name for m in found.modules})
        self.assertIn("entry point broken of group demo.plugins in demo "
                      "names no module", found.warnings)


@unittest.skipIf(real_bootloader() is None, "no built quenza-boot")
class PackedRunTest(CollectTestCase):
    def test_metadata_runtime_hook_and_namespace_extension_at_run_time(self):
        json_ext = collect.extension_module("_json")
        self.tree(dict(DEMO_DIST, **{
            "app/main.py":
                "import importlib.metadata, os, sys\n"
                "import demo.cli\n"
                "print(importlib.metadata.version('demo'))\n"
                "print([e.value for e in importlib.metadata.entry_points("
                "group='console_scripts') if e.name == 'demo'])\n"
                "print(os.path.isfile(os.path.join(os.path.dirname("
                "demo.__file__), 'table.json')))\n"
                "print(os.environ.get('SET_BY_HOOK'), 'hook_name' in globals())\n"
                "if 'nsx' in sys.argv:\n"
                "    import nsx._json\n    print(nsx._json.__name__)\n",
            "rth.py": "import os\nos.environ['SET_BY_HOOK'] = 'yes'\n"
                      "hook_name = 1\n"}))
        argv = []
        if json_ext is not None:
            os.makedirs(self.path("app", "nsx"))
            shutil.copy(json_ext.source,
                        self.path("app", "nsx", "_json" + EXT_SUFFIX))
            self.write("app/main.py", open(self.path("app", "main.py")).read()
                       .replace("if 'nsx' in sys.argv:", "if True:"))
            argv = ["nsx"]
        for onedir in (False, True):
            options = BuildOptions(
                script=self.path("app", "main.py"), onedir=onedir,
                distpath=self.path("dist%d" % onedir),
                bootloader=real_bootloader(),
                runtime_hooks=[self.path("rth.py")])
            with mock.patch.object(sys, "path", [self.path("lib")] + sys.path):
                exe = build(options)
            done = run([exe])
            expected = "1.0\n['demo.cli:main']\nTrue\nyes False\n" + \
                ("nsx._json\n" if argv else "")
            self.assertEqual((done.returncode, done.stdout),
                             (0, expected), done.stderr)
            self.assertTrue(os.path.isfile(os.path.join(
                options.distpath, "main-report.txt")))


if __name__ == "__main__":
    unittest.main()
