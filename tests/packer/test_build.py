import io
import json
import marshal
import os
import re
import shutil
import subprocess
import sys
import unittest
import zipfile
from unittest import mock

import packer_support
from packer_support import (FAKE_BOOTLOADER, QUENZA, ScratchTestCase,
                            real_bootloader, run)
from quenza import QuenzaError
from quenza.format import archive
from quenza.collection import collect
from quenza.native import interpreter
from quenza.compiled import pyz
from quenza.pipeline.build import build
from quenza.base import progress
from quenza.native import libraries
from quenza.output.bundle import Bundle, BundleFile, check_unique_files
from quenza.pipeline.assemble import add_glibc_floor, make_bundle
from quenza.pipeline.wanted import added_data
from quenza.collection import startup
from quenza.compiled.base_library import build_base_library
from quenza.compiled.compiler import compile_module
from quenza.options.build_options import (BuildOptions, check_options,
                                          interpreter_option_name,
                                          optimize_level, option_texts)

APP = {
    "main.py": "import json, helper\nfrom shop import cart\n"
               "print(json.dumps({'total': cart.total([1, 2])}))\n",
    "helper.py": "VALUE = 1\n",
    "shop/__init__.py": "",
    "shop/cart.py": "import math\nfrom .prices import tax\n"
                    "def total(items):\n    return math.fsum(items) + tax()\n",
    "shop/prices.py": "def tax():\n    return 0.5\n",
    "shop/unused.py": "NOT_IMPORTED = True\n",
    "shop/rates.csv": "a,b\n",
    "shop/templates/page.html": "<p>{total}</p>\n",
    "shop/templates/.hidden": "editor state\n",
    "shop/__pycache__/cart.cpython-311.pyc": "stale",
    "notes.txt": "not part of any package\n",
    "setup.py": "import setuptools\n",
}


class AppTestCase(ScratchTestCase):
    def make_app(self, files=APP):
        for relative, content in files.items():
            self.write("app/" + relative, content)
        return self.path("app", "main.py")

    def options(self, **kwargs):
        kwargs.setdefault("bootloader", self.fake_bootloader())
        kwargs.setdefault("distpath", self.path("dist"))
        return BuildOptions(script=kwargs.pop("script", None) or
                            self.make_app(), **kwargs)


class CollectTest(AppTestCase):
    def test_shared_libraries_in_a_package_directory(self):
        # ELF files named like shared libraries in a collected package that
        # is not the application's own are libraries, whatever the name
        # (extension-module names too, when not imported and not excluded);
        # other files named like extension modules stay out, and the rest
        # is data.
        elf = b"\x7fELF\x02\x01\x01" + bytes(57)
        files = {
            "libfoo.so": (elf, "library"),
            "foo.so.1": (elf, "library"),
            "libfoo.so.1.2.3": (elf, "library"),
            "_plain.abi3.so": (elf, "library"),
            "native/bar.so.2": (elf, "library"),
            "_gone.abi3.so": (elf, None),          # excluded
            "sub/libsub.so": (elf, None),          # a package not collected
            "script.so": (b"not ELF", None),
            "version.so.1": (b"not ELF", "data"),
            "notes.so.txt": (elf, "data"),
        }
        for relative, (content, _) in files.items():
            self.write("site/libpkg/" + relative, content)
        self.write("site/libpkg/__init__.py", "")
        self.write("site/libpkg/sub/__init__.py", "")
        # An extension module that is imported comes as one, not twice.
        json_ext = collect.extension_module("_json")
        assert json_ext is not None
        with open(json_ext.source, "rb") as f:
            self.write("site/libpkg/" + os.path.basename(json_ext.source),
                       f.read())
        script = self.write("app/main.py", "import libpkg._json\n")
        with mock.patch.object(sys, "path", [self.path("site")] + sys.path):
            found = collect.collect(script, exclude=["libpkg._gone"])
        self.assertIn("libpkg._json", [e.name for e in found.extensions])
        shipped = {dest: "library" for _, dest in found.package_libraries}
        shipped.update((dest, "data") for _, dest in found.data_files
                       if dest.startswith("libpkg/"))
        self.assertEqual(shipped, {"libpkg/" + r: kind for r, (_, kind)
                                   in files.items() if kind})
        self.assertEqual(
            {s for s, _ in found.package_libraries},
            {self.path("site", "libpkg", *r.split("/"))
             for r, (_, kind) in files.items() if kind == "library"})

    def test_imported_own_package_is_taken_whole_and_nothing_else(self):
        files = dict(APP, **{"broken.py": "def (:\n",
                             "tests/__init__.py": "import pytest\n"})
        found = collect.collect(self.make_app(files))
        names = {m.name for m in found.modules}
        self.assertTrue({"helper", "shop", "shop.cart", "shop.prices",
                         "shop.unused"} <= names, names)
        self.assertFalse({"broken", "tests", "setup", "pytest"} & names)
        self.assertEqual(sorted(d for _, d in found.data_files
                                if d.startswith("shop/")),
                         ["shop/rates.csv", "shop/templates/page.html"])

    def test_collect_finds_imports_extensions_and_hidden_imports(self):
        found = collect.collect(self.make_app(), ["email.mime.text"])
        names = {m.name for m in found.modules}
        self.assertTrue({"json", "json.decoder", "shop.unused", "email",
                         "email.mime", "email.mime.text"} <= names, names)
        files = {m.name: m.filename for m in found.modules}
        self.assertEqual(files["shop"], "shop/__init__.py")
        self.assertEqual(files["shop.cart"], "shop/cart.py")
        extensions = {e.name: e.dest for e in found.extensions}
        if collect.extension_module("math") is not None:
            self.assertTrue(extensions["math"].startswith("lib-dynload/math."))
        # development modules reached only through other modules' self-tests
        self.assertFalse(names & {"doctest", "unittest", "pdb", "tkinter"},
                         names)

    def test_missing_imports_of_the_application_are_reported(self):
        script = self.make_app({
            "main.py": "import json, helper\n"
                       "try:\n    import no_such_dep\nexcept ImportError:\n"
                       "    pass\n",
            "helper.py": "import also_missing.sub\n"})
        # not the platform modules the library imports conditionally (nt,
        # winreg, ...)
        self.assertEqual(collect.collect(script).missing,
                         ["also_missing", "no_such_dep"])

    def test_development_modules_kept_when_the_app_imports_them(self):
        script = self.make_app({"main.py": "import doctest\n"})
        self.assertIn("doctest",
                      {m.name for m in collect.collect(script).modules})

    def test_imports_only_a_library_module_run_as_program_makes(self):
        source = ("import json\n"
                  "def main():\n    import csv\n"
                  "if __name__ == '__main__':\n    import xmlrpc.client\n"
                  "else:\n    import string\n")
        lib = self.write("lib/libmod.py", source)
        script = self.make_app({"main.py": "import libmod, ownmod\n",
                                "ownmod.py": source.replace("json", "uu")})
        with mock.patch.object(sys, "path", [os.path.dirname(lib)] + sys.path):
            names = {m.name for m in collect.collect(script).modules}
        self.assertTrue({"libmod", "json", "string", "uu"} <= names, names)
        # the application's own module keeps all of its imports
        self.assertTrue({"csv", "xmlrpc.client"} <= names)
        script = self.make_app({"main.py": "import libmod\n"})
        os.unlink(self.path("app", "ownmod.py"))
        with mock.patch.object(sys, "path", [os.path.dirname(lib)] + sys.path):
            names = {m.name for m in collect.collect(script).modules}
        self.assertIn("string", names)
        # a library's main() is often its console script's entry point
        self.assertIn("csv", names)
        self.assertFalse({"xmlrpc", "xmlrpc.client"} & names, names)

    def test_modules_that_c_code_imports(self):
        script = self.make_app({"main.py": "import time\n"})
        self.assertIn("_strptime",
                      {m.name for m in collect.collect(script).modules})

    def test_missing_hidden_import_is_an_error(self):
        with self.assertRaises(QuenzaError) as caught:
            collect.collect(self.make_app(), ["no_such_module_anywhere"])
        self.assertIn("no_such_module_anywhere", str(caught.exception))

    def test_syntax_error_names_the_file(self):
        script = self.make_app({"main.py": "import broken\n",
                                "broken.py": "def (:\n"})
        with self.assertRaises(QuenzaError) as caught:
            collect.collect(script)
        self.assertIn("broken.py", str(caught.exception))


class BaseLibraryTest(unittest.TestCase):
    def test_startup_modules_stored_every_codec_present(self):
        # the whole encodings package unless the build names its modules
        data, names = build_base_library()
        import io
        with zipfile.ZipFile(io.BytesIO(data)) as zf:
            infos = {i.filename: i for i in zf.infolist()}
        for name in startup.startup_modules():
            member = collect.relative_filename(
                name, name == "encodings")[:-3] + ".pyc"
            self.assertEqual(infos[member].compress_type, zipfile.ZIP_STORED,
                             member)
        self.assertIn("encodings/cp1252.pyc", infos)
        self.assertIn("encodings/koi8_r.pyc", infos)
        self.assertEqual(set(names), set(startup.startup_modules()) |
                         set(startup.encodings_modules()))
        self.assertLess(len(data), 400000)

    def test_warning_filters_with_a_module_part_bring_what_they_import(self):
        # warnings parses a message or module part with re at start-up,
        # before the PYZ can be imported from.
        for options, carried in ((["W ignore"], False),
                                 (["W ignore::DeprecationWarning"], False),
                                 (["W ignore:text:DeprecationWarning:mod"], True),
                                 (["W ignore::UserWarning:m\u00f3dulo"], True)):
            with self.subTest(options=options):
                data, names = build_base_library(python_options=options)
                self.assertEqual({"re", "re._parser", "enum", "collections.abc"}
                                 <= set(names), carried)
                import io
                with zipfile.ZipFile(io.BytesIO(data)) as zf:
                    self.assertEqual("re/__init__.pyc" in zf.namelist(), carried)


class OptionsTest(AppTestCase):
    def test_option_entries_in_order(self):
        options = self.options(
            python_options=["v", "W ignore", "X utf8", "hash_seed=7"],
            onedir=True, contents_directory="lib",
            runtime_tmpdir="/var/tmp", ignore_signals=True)
        self.assertEqual(option_texts(options), [
            "v", "W ignore", "X utf8", "hash_seed=7",
            "qnz-contents-directory lib", "qnz-runtime-tmpdir /var/tmp",
            "qnz-bootloader-ignore-signals"])

    def test_rejected_options(self):
        cases = [
            dict(name="a/b"), dict(name=".."), dict(name=""),
            dict(contents_directory="lib"),          # one-file
            dict(onedir=True, contents_directory="/abs"),
            dict(onedir=True, contents_directory="a/../b"),
            dict(onedir=True, contents_directory=""),
            dict(compress=10),
        ]
        for case in cases:
            with self.subTest(case=case):
                with self.assertRaises(QuenzaError):
                    check_options(self.options(**case))

    def test_non_ascii_warning_and_x_texts_are_taken(self):
        # The bootloader decodes them as UTF-8 whatever the locale.
        texts = ["W ignore::UserWarning:m\u00f3dulo", "X caf\u00e9"]
        options = check_options(self.options(python_options=list(texts)))
        self.assertEqual(option_texts(options), texts)

    def test_interpreter_option_names(self):
        for text, expected in [("v", True), ("verbose", True), ("u", True),
                               ("O", True), ("W ignore", True), ("W ", True),
                               ("X utf8", True), ("hash_seed=1", True),
                               ("hash_seed 1", True), ("hash_seed", True),
                               ("hash_seeds=1", False), ("vv", False),
                               ("Wignore", False), ("main", False),
                               ("qnz-runtime-tmpdir", False)]:
            self.assertEqual(interpreter_option_name(text), expected,
                             text)

    def test_script_named_like_an_option_is_refused(self):
        self.make_app({"v.py": "print(1)\n"})
        with self.assertRaises(QuenzaError) as caught:
            make_bundle(self.options(script=self.path("app", "v.py")))
        self.assertIn("v.py", str(caught.exception))

    def test_optimize_option_strips_asserts(self):
        self.assertEqual(optimize_level(["O", "v", "O", "O"]), 2)
        module = collect.PythonModule("m", False, self.write(
            "m.py", "assert False\nX = 1\n"), "m.py")
        namespace = {}
        exec(compile_module(module, 1), namespace)
        self.assertEqual(namespace["X"], 1)


class GlibcFloorTest(AppTestCase):
    def test_recorded_floor_is_the_one_the_summary_names(self):
        # Both layouts, the onedir one with its contents directory option:
        # the floor joins the other options, before every other entry.
        for onedir in (False, True):
            with self.subTest(onedir=onedir):
                shown = io.StringIO()
                exe = build(self.options(
                    python_options=["u"], onedir=onedir,
                    distpath=self.path("dist-%s" % onedir)),
                    progress.Reporter(stream=shown, is_tty=False))
                summary = re.search(r"its libraries need GLIBC_(\d+)\.(\d+)"
                                    r"(\.\d+)* ", shown.getvalue())
                self.assertIsNotNone(summary, shown.getvalue())
                toc = archive.read_archive(exe).toc
                codes = "".join(e.type_code for e in toc)
                options = [e.name for e in toc if e.type_code == "o"]
                self.assertRegex(codes, r"^[^o]*o+[^o]*$")
                self.assertEqual(options[0], "u")
                self.assertEqual(options[-1], "qnz-glibc-floor %s.%s"
                                 % summary.group(1, 2))

    def test_floor_entry_of_each_resolution(self):
        cases = [((2, 43), "qnz-glibc-floor 2.43"),
                 ((2, 3, 4), "qnz-glibc-floor 2.3"),
                 ((3,), "qnz-glibc-floor 3.0"),
                 (None, None)]
        for glibc, expected in cases:
            with self.subTest(glibc=glibc):
                bundle = Bundle(python_version=312,
                                python_library="libpython3.12.so.1.0")
                bundle.entries = [archive.option_entry("u"),
                                  archive.option_entry("qnz-debug"),
                                  archive.Entry("qnz_bootstrap", "m"),
                                  archive.Entry("main", "s")]
                bundle.needed = libraries.Resolution(glibc=glibc)
                add_glibc_floor(bundle)
                names = [e.name for e in bundle.entries]
                if expected is None:
                    self.assertEqual(names, ["u", "qnz-debug",
                                             "qnz_bootstrap", "main"])
                else:
                    self.assertEqual(names, ["u", "qnz-debug", expected,
                                             "qnz_bootstrap", "main"])
                    self.assertEqual(bundle.entries[2].type_code, "o")
        # A bundle whose libraries were never resolved gets no floor.
        bundle = Bundle(python_version=312, python_library="x")
        add_glibc_floor(bundle)
        self.assertEqual(bundle.entries, [])


def has_symbol_table(library):
    """Whether the shared library has what stripping removes (a symbol
    table or debug sections)."""
    sections = subprocess.run(["readelf", "-S", "-W", library], stdout=subprocess.PIPE,
                              universal_newlines=True, check=True).stdout
    return re.search(r"\s\.(symtab|debug_)", sections) is not None


class LayoutTest(AppTestCase):
    def entries(self, path):
        return archive.read_archive(path)

    def test_onefile_carries_everything(self):
        options = self.options(python_options=["u"])
        exe = build(options)
        self.assertEqual(exe, self.path("dist", "main"))
        self.assertTrue(os.access(exe, os.X_OK))
        with open(exe, "rb") as f:
            self.assertEqual(f.read(len(FAKE_BOOTLOADER)), FAKE_BOOTLOADER)
        info = self.entries(exe)
        self.assertEqual(info.archive_start, len(FAKE_BOOTLOADER))
        self.assertEqual(info.cookie.python_version,
                         sys.version_info[0] * 100 + sys.version_info[1])
        self.assertEqual(info.cookie.python_library_name,
                         os.path.basename(interpreter.python_library()))
        by_name = {e.name: e for e in info.toc}
        library = by_name[info.cookie.python_library_name]
        self.assertEqual((library.type_code, library.compressed), ("b", False))
        # Stripped: smaller, unless the interpreter's build stripped it
        # already (Debian's).
        if has_symbol_table(interpreter.python_library()):
            self.assertLess(library.data_length,
                            os.path.getsize(interpreter.python_library()))
        else:
            self.assertLessEqual(library.data_length,
                                 os.path.getsize(interpreter.python_library()))
        self.assertEqual(by_name["base_library.zip"].type_code, "x")
        self.assertFalse(by_name["base_library.zip"].compressed)
        self.assertEqual(by_name["shop/rates.csv"].type_code, "x")
        self.assertEqual(any(n.startswith("lib-dynload/zlib.") for n in by_name),
                         "zlib" not in sys.builtin_module_names)
        codes = [e.type_code for e in info.toc]
        # files first, then options (the glibc floor after the others),
        # bootstrap, PYZ, the script and the digests of all of them last
        self.assertEqual(codes[-6:], ["o", "o", "m", "z", "s", "h"])
        last = [e.name for e in info.toc[-6:]]
        self.assertEqual(last[0], "u")
        self.assertRegex(last[1], r"^qnz-glibc-floor 2\.\d+$")
        self.assertEqual(last[2:], ["qnz_bootstrap", "PYZ.pyz", "main",
                                    "qnz-digests"])
        index = pyz.read_pyz_index(
            archive.read_entry_data(info, by_name["PYZ.pyz"]))
        self.assertTrue({"helper", "shop", "shop.cart", "shop.unused",
                         "json"} <= set(index))
        self.assertNotIn("encodings", index)  # lives in base_library.zip
        script = marshal.loads(archive.read_entry_data(info, by_name["main"]))
        self.assertEqual(script.co_filename, "main.py")

    def test_rules_named_after_a_carried_library(self):
        # zlib, always packed, needs libz.so.1: a user's rules file of that
        # name runs with the library's path, and what it adds is packed.
        self.write("rules/libz.so.1.py",
                   "def hook(rules):\n"
                   "    rules.add_binary(rules.library, 'seen/' + rules.module)\n"
                   "    rules.runtime_hook('rth.py')\n")
        self.write("rules/rth.py", "import os\nos.environ['SEEN'] = '1'\n")
        exe = build(self.options(hooks_dirs=[self.path("rules")]))
        by_name = {e.name: e for e in self.entries(exe).toc}
        self.assertEqual(by_name["seen/libz.so.1"].type_code, "b")
        self.assertTrue(any(n.startswith("qnz_rth_") and n.endswith("_rth")
                            for n in by_name), sorted(by_name))

    def test_added_data_files_and_directories(self):
        self.write("extra/conf.ini", "x")
        self.write("extra/sub/deep.txt", "y")
        single = self.write("single.json", "{}")
        rates = self.write("rates.csv", "a,b\n")
        exe = build(self.options(add_data=[
            self.path("extra"), single + ":etc",
            self.path("extra", "sub") + ":more/"]))
        names = [e.name for e in archive.read_archive(exe).toc
                 if e.type_code == "x"]
        for name in ["extra/conf.ini", "extra/sub/deep.txt",
                     "etc/single.json", "more/deep.txt"]:
            self.assertIn(name, names)
        with self.assertRaises(QuenzaError) as caught:
            make_bundle(self.options(add_data=[rates + ":shop"]))
        self.assertIn("shop/rates.csv", str(caught.exception))
        for bad in [self.path("nothing"), single + ":../up", single + ":/",
                    self.write("u", "x") + ":."]:
            with self.subTest(spec=bad):
                with self.assertRaises(QuenzaError):
                    added_data([bad])

    @unittest.skipUnless(shutil.which("gcc"), "gcc builds the library")
    def test_package_library_lacking_a_library_is_shipped_with_a_warning(self):
        # It could not load on this machine either: a warning naming what
        # it lacks, not a failed build.
        site = self.path("site", "libpkg")
        self.write("site/libpkg/__init__.py", "")
        for command in (
                ["-o", self.path("gone", "libgone.so.3"),
                 "-Wl,-soname,libgone.so.3"],
                ["-o", os.path.join(site, "libuses.so"),
                 "-Wl,--no-as-needed", self.path("gone", "libgone.so.3")]):
            os.makedirs(os.path.dirname(command[1]), exist_ok=True)
            c_file = self.write("lib.c", "int f(void) { return 1; }\n")
            done = packer_support.run(["gcc", "-shared", "-fPIC", c_file] +
                                      command)
            self.assertEqual(done.returncode, 0, done.stderr)
        os.unlink(self.path("gone", "libgone.so.3"))
        script = self.write("app/main.py", "import libpkg\n")
        shown = io.StringIO()
        with mock.patch.object(sys, "path", [self.path("site")] + sys.path):
            bundle = make_bundle(self.options(script=script), progress.Reporter(
                stream=shown, is_tty=False))
        self.assertIn("libpkg/libuses.so",
                      [bf.dest for bf in bundle.files if bf.binary])
        self.assertIn("warning: shared library libgone.so.3, needed by "
                      "libpkg/libuses.so, not found", shown.getvalue())

    def test_added_data_that_collection_ships_already(self):
        # --add-data naming files that the package's data brings at the
        # same place is shipped once; another file there is a conflict
        # that names both.
        script = self.make_app()
        shop = self.path("app", "shop")
        for spec in [shop + ":shop", os.path.join(shop, "rates.csv") +
                     ":shop/rates.csv"]:
            with self.subTest(spec=spec):
                bundle = make_bundle(self.options(script=script,
                                                  add_data=[spec]))
                dests = [bf.dest for bf in bundle.files]
                self.assertEqual(dests.count("shop/rates.csv"), 1)
        other = self.write("other/rates.csv", "a,b\n")
        with self.assertRaises(QuenzaError) as caught:
            make_bundle(self.options(script=script,
                                     add_data=[other + ":shop/rates.csv"]))
        self.assertIn(os.path.join(shop, "rates.csv"), str(caught.exception))
        self.assertIn(other, str(caught.exception))

    def test_one_copy_of_the_same_file_is_kept_binary_if_either_is(self):
        same = self.write("lib/libx.so.1", "x")
        link = self.path("lib", "libx.so")
        os.symlink("libx.so.1", link)
        bundle = Bundle(python_version=0x30b0000, python_library="libpython",
                        files=[BundleFile("x/libx.so", source=same),
                               BundleFile("x/libx.so", source=link,
                                          binary=True),
                               BundleFile("x/gen", data=b"1"),
                               BundleFile("x/gen", data=b"1")])
        check_unique_files(bundle)
        self.assertEqual([(bf.dest, bf.binary) for bf in bundle.files],
                         [("x/libx.so", True), ("x/gen", False)])
        for second in [BundleFile("x/libx.so", data=b"x"),
                       BundleFile("x/gen", data=b"2")]:
            with self.subTest(dest=second.dest):
                with self.assertRaises(QuenzaError):
                    check_unique_files(Bundle(0, "", files=[
                        BundleFile("x/libx.so", source=same),
                        BundleFile("x/gen", data=b"1"), second]))

    def test_onedir_puts_files_beside_an_archive_without_files(self):
        exe = build(self.options(onedir=True, contents_directory="lib"))
        top = self.path("dist", "main")
        self.assertEqual(exe, os.path.join(top, "main"))
        self.assertEqual(sorted(os.listdir(top)), ["lib", "main"])
        lib = os.path.join(top, "lib")
        for relative in ["base_library.zip", "shop/rates.csv",
                         os.path.basename(interpreter.python_library())]:
            self.assertTrue(os.path.isfile(os.path.join(lib, relative)),
                            relative)
        # lib-dynload only where the interpreter has extension modules there
        # at all (Debian's builds zlib in).
        dynload = os.path.join(lib, "lib-dynload")
        self.assertEqual(any(n.startswith("zlib.") for n in os.listdir(dynload))
                         if os.path.isdir(dynload) else False,
                         "zlib" not in sys.builtin_module_names)
        info = self.entries(exe)
        self.assertFalse(archive.needs_extraction(info.toc))
        self.assertIn("qnz-contents-directory lib",
                      [e.name for e in info.toc if e.type_code == "o"])
        # a second build replaces the first
        self.write("dist/main/lib/stale.txt", "x")
        build(self.options(onedir=True, contents_directory="lib"))
        self.assertFalse(os.path.exists(os.path.join(lib, "stale.txt")))

    def test_onedir_refuses_to_replace_a_foreign_directory(self):
        self.write("dist/main/precious.txt", "keep me")
        with self.assertRaises(QuenzaError):
            build(self.options(onedir=True))
        self.assertTrue(os.path.isfile(self.path("dist/main/precious.txt")))

    def test_onedir_name_clash_with_a_package_directory(self):
        files = dict(APP)
        files["main.py"] = "import shop\n"
        script = self.make_app(files)
        # flat, the package directory would take the executable's place
        with self.assertRaises(QuenzaError) as caught:
            build(self.options(script=script, onedir=True, name="shop",
                               contents_directory="."))
        self.assertIn("--contents-directory", str(caught.exception))
        # in the default contents directory both have their own place
        exe = build(self.options(script=script, onedir=True, name="shop"))
        top = self.path("dist", "shop")
        self.assertEqual(sorted(os.listdir(top)), ["_internal", "shop"])
        self.assertTrue(os.path.isfile(os.path.join(top, "_internal", "shop",
                                                    "rates.csv")))
        self.assertIn("qnz-contents-directory _internal",
                      [e.name for e in self.entries(exe).toc])

    def test_side_load_writes_signature_and_pkg(self):
        exe = build(self.options(side_load=True))
        with open(exe, "rb") as f:
            self.assertEqual(f.read(), FAKE_BOOTLOADER +
                             archive.SIDE_LOAD_SIGNATURE)
        info = self.entries(exe + ".pkg")
        self.assertEqual(info.archive_start, 0)
        self.assertEqual([e.name for e in info.toc[-2:]],
                         ["main", "qnz-digests"])

    def test_compress_level_applies_to_every_file(self):
        info = self.entries(build(self.options(compress=6)))
        for e in info.toc:
            if e.type_code in "bxms" and e.uncompressed_length > 100:
                self.assertTrue(e.compressed, e.name)
            if e.name == "shop/rates.csv":  # deflating would make it longer
                self.assertFalse(e.compressed)
            if e.type_code == "z":
                self.assertFalse(e.compressed)  # read in place at run time

    def test_unwritable_distpath_is_a_user_error(self):
        self.write("blocker", "a file where the directory should be")
        with self.assertRaises(QuenzaError) as caught:
            build(self.options(distpath=self.path("blocker", "dist")))
        self.assertIn("blocker", str(caught.exception))

    def test_missing_shared_library(self):
        real = interpreter.sysconfig.get_config_var
        for override in [{"Py_ENABLE_SHARED": 0},
                         {"INSTSONAME": "libpython3.x.a"},
                         {"LIBDIR": self.tmp}]:
            with self.subTest(override=override):
                with mock.patch.object(interpreter.sysconfig,
                                       "get_config_var",
                                       lambda n: override.get(n, real(n))):
                    with self.assertRaises(QuenzaError):
                        interpreter.python_library()


class CommandLineTest(AppTestCase):
    def quenza(self, *args, **kwargs):
        return run([sys.executable, QUENZA] + list(args), **kwargs)

    def test_user_errors_exit_2_naming_the_problem(self):
        script = self.make_app()
        boot = self.fake_bootloader()
        dist = self.path("dist")
        cases = [
            (["build", "--bootloader", boot, "--distpath", dist,
              self.path("nope.py")], "nope.py"),
            (["build", "--bootloader", self.path("no-boot"),
              "--distpath", dist, script], "no-boot"),
            (["build", "--python", "no-such-python-3", script],
             "no-such-python-3"),
            (["inspect", script], script),
        ]
        py37 = self._pyenv_python("3.7")
        if py37:
            cases.append((["build", "--python", py37, "--bootloader", boot,
                           "--distpath", dist, script], "3.7"))
        else:
            with self.subTest(args="--python 3.7"):
                self.skipTest("no CPython 3.7 under pyenv")
        for args, named in cases:
            with self.subTest(args=args):
                done = self.quenza(*args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertTrue(done.stderr.startswith("quenza: error: "),
                                done.stderr)
                self.assertIn(named, done.stderr)
                self.assertNotIn("Traceback", done.stderr)
        self.assertFalse(os.path.exists(dist))

    @staticmethod
    def _pyenv_python(version):
        root = subprocess.run(["pyenv", "root"], stdout=subprocess.PIPE,
                              universal_newlines=True).stdout.strip() \
            if _has("pyenv") else ""
        versions = os.path.join(root, "versions")
        if not root or not os.path.isdir(versions):
            return None
        for entry in sorted(os.listdir(versions)):
            if entry.startswith(version + "."):
                path = os.path.join(versions, entry, "bin", "python" + version)
                if os.access(path, os.X_OK):
                    return path
        return None

    def test_build_then_inspect(self):
        script = self.make_app()
        done = self.quenza("build", "--bootloader", self.fake_bootloader(),
                           "--distpath", self.path("out"), "--name", "tool",
                           "--python", sys.executable,
                           "--python-option", "W ignore", script,
                           cwd=self.tmp)
        self.assertEqual(done.returncode, 0, done.stderr)
        exe = self.path("out", "tool")
        self.assertEqual(done.stdout.strip(), exe)
        listing = self.quenza("inspect", "--pyz", exe)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        self.assertIn("python_version: %d" % (sys.version_info[0] * 100 +
                                              sys.version_info[1]),
                      listing.stdout)
        self.assertRegex(listing.stdout, r"\n +o +0 +0 +0 +no  W ignore\n")
        self.assertIn("shop.cart", listing.stdout)

    def test_the_commands_own_directory_is_not_searched(self):
        # The checkout's top holds setup.py, which `python SCRIPT` of an
        # application elsewhere does not see.
        self.write("app/main.py", "import helper\ntry:\n    import setup\n"
                   "except ImportError:\n    setup = None\n")
        self.write("app/helper.py", "")
        done = self.quenza("build", "--bootloader", self.fake_bootloader(),
                           "--distpath", self.path("out"), "--python",
                           sys.executable, self.path("app", "main.py"))
        self.assertEqual(done.returncode, 0, done.stderr)
        listing = self.quenza("inspect", "--pyz", self.path("out", "main"))
        self.assertNotRegex(listing.stdout, r"(?m) setup$")
        self.assertRegex(listing.stdout, r"(?m) helper$")

    def test_packer_reruns_under_the_requested_python(self):
        for version in ("3.8", "3.12", "3.10"):
            other = self._pyenv_python(version)
            if other and version != "%d.%d" % sys.version_info[:2]:
                break
        else:
            self.skipTest("no second supported interpreter under pyenv")
        done = self.quenza("build", "--bootloader", self.fake_bootloader(),
                           "--distpath", self.path("out"), "--python", other,
                           self.make_app())
        self.assertEqual(done.returncode, 0, done.stderr)
        info = archive.read_archive(self.path("out", "main"))
        major, minor = version.split(".")
        self.assertEqual(info.cookie.python_version,
                         int(major) * 100 + int(minor))
        self.assertEqual(info.cookie.python_library_name,
                         "libpython%s.so.1.0" % version)

    def test_help_names_every_flag(self):
        done = self.quenza("build", "--help")
        for flag in ["--onefile", "--onedir", "--name", "--distpath",
                     "--python", "--bootloader", "--hidden-import",
                     "--add-data",
                     "--python-option", "--contents-directory",
                     "--runtime-tmpdir", "--ignore-signals", "--side-load",
                     "--no-strip", "--compress"]:
            self.assertIn(flag, done.stdout)


def _has(program):
    from shutil import which
    return which(program) is not None


@unittest.skipUnless(real_bootloader(), "no quenza-boot built")
class PackagedRunTest(AppTestCase):
    """The example packed by the real bootloader, in both layouts."""

    def test_example_runs_in_both_layouts(self):
        script = os.path.join(packer_support.SOURCE_DIR, "examples", "hello",
                              "hello.py")
        for onedir in (False, True):
            with self.subTest(onedir=onedir):
                exe = build(BuildOptions(
                    script=script, distpath=self.path("dist"), onedir=onedir,
                    bootloader=real_bootloader()))
                done = run([exe, "one", "two"])
                self.assertEqual(done.returncode, 0, done.stderr)
                lines = done.stdout.splitlines()
                self.assertEqual(lines[0], "Hello, world!")
                self.assertEqual(json.loads(lines[2].split(" ", 1)[1]),
                                 {"argv": ["one", "two"], "frozen": True})


if __name__ == "__main__":
    unittest.main()
