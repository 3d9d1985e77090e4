"""Imports no import statement at module level shows, for libraries that no
rules file covers: imports in except blocks, module names and name
patterns in strings of a package's own code, and the entry-point groups a
collected library reads."""

import unittest

from test_collect import CollectTestCase
from quenza.collection import imports
from quenza.output import report

# A package that loads its own modules by computed names. Each module
# named "*_hit" or listed in HIT must be collected, each "*_miss" not.
PLUG = {
    "app/main.py": "import plug\n",
    "lib/plug/__init__.py":
        "import importlib, importlib.resources\nfrom . import sub\n"
        "EXTENSIONS = ('plug._fast_hit', 'plug._gone_hit')\n"
        "def protocol(v):\n"
        "    return importlib.import_module('%s.protocol_%s' % (__name__, v))\n"
        "def backend(n):\n"
        "    return importlib.import_module(f'{__name__}.backends.{n}')\n"
        "def codec(n):\n"
        "    return __import__('plug.codec_' + n + '_impl')\n"
        "def fmt(n):\n"
        "    return importlib.import_module('plug.{}_fmt'.format(n))\n"
        "WORDS = importlib.resources.files('plug.res')\n"
        "NAME = 'plug.const_hit'\n"
        "mod = __import__(NAME)\n"
        "def anything(n):\n"
        "    return importlib.import_module('%s.%s' % (__package__, n))\n"
        "def others():\n"
        "    return ['json.tool', 'plug.tests.helper_miss', 'plug.Cls']\n",
    "lib/plug/_fast_hit.py": "",
    "lib/plug/protocol_v1.py": "",
    "lib/plug/protocol_v2.py": "",
    "lib/plug/backends/__init__.py": "",
    "lib/plug/backends/qt.py": "",
    "lib/plug/backends/tk.py": "",
    "lib/plug/codec_a_impl.py": "",
    "lib/plug/codec_b_miss.py": "",
    "lib/plug/x_fmt.py": "",
    "lib/plug/res/__init__.py": "",
    "lib/plug/res/words.txt": "one\n",
    "lib/plug/const_hit.py": "",
    "lib/plug/plain_miss.py": "",
    "lib/plug/tests/__init__.py": "",
    "lib/plug/tests/helper_miss.py": "",
    "lib/plug/sub/__init__.py":
        "import importlib\n"
        "def sibling(kind):\n"
        "    return importlib.import_module('.sib_' + kind, __package__)\n",
    "lib/plug/sub/sib_hit.py": "",
    "lib/plug/sub/other_miss.py": "",
}
HIT = ["plug._fast_hit", "plug.protocol_v1", "plug.protocol_v2",
       "plug.backends.qt", "plug.backends.tk", "plug.codec_a_impl",
       "plug.x_fmt", "plug.res", "plug.const_hit", "plug.sub.sib_hit"]


class HandlerImportTest(CollectTestCase):
    def names(self, found):
        return {m.name for m in found.modules}

    def test_library_except_blocks_are_followed_as_optional(self):
        self.tree({"app/main.py": "import lib1\n",
                   "lib/lib1.py":
                       "try:\n    import json\nexcept ImportError:\n"
                       "    import fallback_a\n"
                       "try:\n    import json\nexcept Exception:\n"
                       "    import on_error\n"
                       "try:\n    from speedy import _speedups\n"
                       "except ImportError:\n    from speedy import _pure\n"
                       "try:\n    pass\nexcept ValueError:\n"
                       "    import gone_handler\n    import pdb\n",
                   "lib/fallback_a.py": "", "lib/on_error.py": "",
                   "lib/speedy/__init__.py": "",
                   "lib/speedy/_speedups.py": "", "lib/speedy/_pure.py": ""})
        found = self.collect("app/main.py")
        names = self.names(found)
        for name in ("fallback_a", "on_error", "speedy._speedups",
                     "speedy._pure"):
            self.assertIn(name, names)
        self.assertNotIn("pdb", names)  # a development module, optional
        text = report.text(found)
        self.assertIn("missing gone_handler\n    imported by lib1 (in an "
                      "except block)", text)
        self.assertIn("left out pdb\n    imported by lib1 (in an except "
                      "block)", text)
        self.assertEqual(found.missing, [])


class NamesInCodeTest(CollectTestCase):
    def test_names_and_patterns_of_the_own_package(self):
        self.tree(PLUG)
        found = self.collect("app/main.py")
        names = {m.name for m in found.modules}
        for name in HIT:
            self.assertIn(name, names)
        self.assertEqual(sorted(n for n in names if n.endswith("_miss")), [])
        self.assertNotIn("json.tool", names)  # another top-level package
        self.assertIn("plug/res/words.txt", {d for _, d in found.data_files})
        text = report.text(found)
        self.assertIn("named plug.protocol_v1\n    named by plug (by a name "
                      "in the code)", text)
        self.assertIn("named plug.sub.sib_hit\n    named by plug.sub", text)
        self.assertNotIn("missing plug._gone_hit", text)

    def test_exclude_module_leaves_a_named_module_out(self):
        self.tree(PLUG)
        found = self.collect("app/main.py", exclude=["plug.backends.tk"])
        names = {m.name for m in found.modules}
        self.assertIn("plug.backends.qt", names)
        self.assertNotIn("plug.backends.tk", names)

    def test_the_standard_library_is_not_read_for_names(self):
        found = imports.scan(imports.parse(
            "x = 'json.tool'\ny = f'{__name__}.sub_{n}'\n"
            "entry_points(group='g')\n", "m.py"), True, stdlib=True)
        self.assertEqual((found.names, found.groups), ([], []))


# "host" reads two groups of entry points; each distribution declares some.
HOST = {
    "app/main.py": "import host, addon\n",
    "lib/host/__init__.py":
        "from importlib.metadata import entry_points\n"
        "pkg_resources = None  # only the call matters here\n"
        "def plugins():\n"
        "    return entry_points(group='host.plugins')\n"
        "def formats():\n"
        "    return pkg_resources.iter_entry_points('host.formats')\n",
    "lib/host/builtin_hit.py": "",
    "lib/host/script_miss.py": "",
    "lib/host-1.0.dist-info/METADATA": "Metadata-Version: 2.1\nName: host\n"
                                       "Version: 1.0\n",
    "lib/host-1.0.dist-info/top_level.txt": "host\n",
    "lib/host-1.0.dist-info/entry_points.txt":
        "[host.plugins]\nbuiltin = host.builtin_hit:Plugin\n"
        "[console_scripts]\nhost = host.script_miss:main\n",
    "lib/addon/__init__.py": "",
    "lib/addon/fmt_hit.py": "",
    "lib/addon-2.0.dist-info/METADATA": "Metadata-Version: 2.1\n"
                                        "Name: addon\nVersion: 2.0\n",
    "lib/addon-2.0.dist-info/top_level.txt": "addon\n",
    "lib/addon-2.0.dist-info/entry_points.txt":
        "[host.formats]\nfmt = addon.fmt_hit\n",
    # declares a plugin, but nothing imports it
    "lib/stray/__init__.py": "",
    "lib/stray/plugin_miss.py": "",
    "lib/stray-1.0.dist-info/METADATA": "Metadata-Version: 2.1\n"
                                        "Name: stray\nVersion: 1.0\n",
    "lib/stray-1.0.dist-info/top_level.txt": "stray\n",
    "lib/stray-1.0.dist-info/entry_points.txt":
        "[host.plugins]\nstray = stray.plugin_miss:Plugin\n",
}


class BareNameUnderThePackageTest(CollectTestCase):
    def test_only_the_modules_constants_of_the_module_name(self):
        # "pkg." + name: any module would be too broad; the names the same
        # module spells as constants (a tuple of its plugins) are taken.
        self.tree({
            "app/main.py": "import plugs\n",
            "lib/plugs/__init__.py":
                "import importlib\n"
                "BUILTIN = ('alpha', 'beta', 'missing')\n"
                "def load(name):\n"
                "    return importlib.import_module('plugs.' + name)\n",
            "lib/plugs/alpha.py": "",
            "lib/plugs/beta.py": "",
            "lib/plugs/gamma_miss.py": "",
        })
        names = {m.name for m in self.collect("app/main.py").modules}
        self.assertTrue({"plugs.alpha", "plugs.beta"} <= names, names)
        self.assertNotIn("plugs.gamma_miss", names)


class EntryPointGroupTest(CollectTestCase):
    def test_groups_the_code_reads_bring_collected_distributions_plugins(self):
        self.tree(HOST)
        found = self.collect("app/main.py")
        names = {m.name for m in found.modules}
        self.assertIn("host.builtin_hit", names)
        self.assertIn("addon.fmt_hit", names)
        self.assertEqual(sorted(n for n in names if n.endswith("_miss")), [])

    def test_a_group_the_application_hands_to_a_library_by_name(self):
        # The application names the group for a plugin manager of its own
        # choosing (stevedore's namespaces); the distribution that declares
        # it comes with its metadata, which is what the manager reads.
        self.tree({
            "app/main.py": "import manager, tools\n"
                           "manager.load('tools.formatters')\n",
            "lib/manager/__init__.py": "def load(namespace):\n    pass\n",
            "lib/tools/__init__.py": "",
            "lib/tools/csv_hit.py": "",
            "lib/tools/other_miss.py": "",
            "lib/tools-1.0.dist-info/METADATA": "Metadata-Version: 2.1\n"
                                                "Name: tools\nVersion: 1.0\n",
            "lib/tools-1.0.dist-info/top_level.txt": "tools\n",
            "lib/tools-1.0.dist-info/entry_points.txt":
                "[tools.formatters]\ncsv = tools.csv_hit:Csv\n"
                "[tools.unnamed]\nother = tools.other_miss:Other\n",
        })
        found = self.collect("app/main.py")
        names = {m.name for m in found.modules}
        self.assertIn("tools.csv_hit", names)
        self.assertNotIn("tools.other_miss", names)
        self.assertTrue(any(dest.startswith("tools-1.0.dist-info/")
                            for _, dest in found.metadata_files))

    def test_the_forms_of_reading_a_group(self):
        found = imports.scan(imports.parse(
            "entry_points(group='a')\nmetadata.entry_points().select("
            "group='b')\nentry_points().select('c')\n"
            "pkg_resources.iter_entry_points('d')\n"
            "iter_entry_points(group='e', name='x')\n"
            "entry_points()['f']\nentry_points().get('g', [])\n"
            "entry_points(group=name)\n"
            "entry_points(group='distutils.commands')\n"
            "iter_entry_points('console_scripts')\n", "m.py"), True)
        self.assertEqual(found.groups, list("abcdefg"))


if __name__ == "__main__":
    unittest.main()
