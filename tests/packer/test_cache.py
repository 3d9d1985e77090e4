"""The build cache and the reuse of the interpreter's own .pyc files: what
they give must be what compiling and scanning from scratch gives."""

import importlib.util
import io
import marshal
import os
import stat
import subprocess
import sys
import time
import unittest
import zipfile
from unittest import mock

import packer_support
from packer_support import QUENZA, ScratchTestCase, run
from quenza import QuenzaError
from quenza.format import archive, names
from quenza.base import cache
from quenza.base.progress import format_size
from quenza.collection import collect
from quenza.compiled import compiler, pyz
from quenza.collection import scan_workers
from quenza.pipeline.build import build
from quenza.options.build_options import BuildOptions

APP = {
    "main.py": "import json, helper, shop.cart\nprint(helper.VALUE)\n",
    "helper.py": "VALUE = 1\n"
                 "def nested():\n    def inner():\n        return 1 / 0\n"
                 "    return inner\n",
    "shop/__init__.py": "",
    "shop/cart.py": "import math\nTOTAL = math.fsum([1, 2])\n",
}


class CacheTestCase(ScratchTestCase):
    def setUp(self):
        super().setUp()
        patcher = mock.patch.dict(os.environ, {
            "XDG_CACHE_HOME": self.path("xdg")})
        patcher.start()
        self.addCleanup(patcher.stop)
        os.environ.pop(cache.CACHE_ENVIRONMENT, None)

    def make_app(self, files=APP):
        for relative, content in files.items():
            self.write("app/" + relative, content)
        return self.path("app", "main.py")

    def build_bytes(self, distpath="dist"):
        options = BuildOptions(script=self.path("app", "main.py"),
                               bootloader=self.fake_bootloader(),
                               distpath=self.path(distpath))
        with open(build(options), "rb") as f:
            return f.read()

    def cache_files(self):
        found = []
        for top, _, files in os.walk(self.path("xdg", "quenza")):
            found += [os.path.join(top, n) for n in files]
        return found


def module(name, path, filename=None):
    return collect.PythonModule(name, False, path, filename or name + ".py")


def archive_view(path):
    """{entry name: its bytes}, with the PYZ and base_library.zip as
    {module: code object}."""
    info = archive.read_archive(path)
    view = {}
    for entry in info.toc:
        data = archive.read_entry_data(info, entry)
        if entry.name == "PYZ.pyz":
            index = pyz.read_pyz_index(data)
            data = {n: pyz.read_pyz_member(data, index, n) for n in index}
        elif entry.name == "base_library.zip":
            with zipfile.ZipFile(io.BytesIO(data)) as zf:
                data = {n: marshal.loads(zf.read(n)[16:])
                        for n in zf.namelist()}
        view[entry.name] = data
    return view


def run_code(data):
    namespace = {}
    exec(marshal.loads(data), namespace)
    return namespace


class RebuildTest(CacheTestCase):
    def test_rebuild_is_byte_identical_to_a_build_without_the_cache(self):
        self.make_app()
        with mock.patch.dict(os.environ, {cache.CACHE_ENVIRONMENT: ""}):
            uncached = self.build_bytes("plain")
        self.assertEqual(self.cache_files(), [])
        first = self.build_bytes()
        self.assertTrue(self.cache_files())
        self.assertEqual(self.build_bytes(), first)
        if first != uncached:
            # The uncached build compiled what it used; a .pyc of the
            # interpreter's written meanwhile by another process gives the
            # same code with other reference flags.
            self.assertEqual(archive_view(self.path("dist", "main")),
                             archive_view(self.path("plain", "main")))

    def test_cache_directory_belongs_to_the_user_alone(self):
        self.make_app()
        self.build_bytes()
        mode = os.stat(self.path("xdg", "quenza")).st_mode
        self.assertEqual(stat.S_IMODE(mode) & 0o077, 0)

    def test_damaged_entries_are_ignored(self):
        self.make_app()
        first = self.build_bytes()
        files = self.cache_files()
        for number, path in enumerate(files):
            with open(path, "r+b") as f:
                if number % 3 == 0:
                    f.truncate(10)            # cut short
                elif number % 3 == 1:
                    f.seek(40)                # a flipped payload byte
                    byte = f.read(1)
                    f.seek(40)
                    f.write(bytes([(byte[0] if byte else 0) ^ 0xFF]))
                else:
                    f.write(b"garbage")       # not an entry at all
        self.assertEqual(self.build_bytes(), first)

    def test_changed_source_changes_code_and_imports(self):
        self.make_app()
        self.build_bytes()
        self.write("app/helper.py", "try:\n    import extra\n"
                                    "except ImportError:\n    pass\n"
                                    "VALUE = 2\n")
        self.write("app/extra.py", "EXTRA = 3\n")
        found = collect.collect(self.path("app", "main.py"))
        self.assertIn("extra", {m.name for m in found.modules})
        helper = [m for m in found.modules if m.name == "helper"][0]
        [data] = compiler.compile_modules([helper])
        self.assertEqual(run_code(data)["VALUE"], 2)

    def test_concurrent_builds_agree(self):
        self.make_app()
        boot = self.fake_bootloader()
        commands = [[sys.executable, QUENZA, "build", "--python",
                     sys.executable, "--bootloader", boot, "--distpath",
                     self.path("dist%d" % n), self.path("app", "main.py")]
                    for n in range(3)]
        running = [subprocess.Popen(c, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE) for c in commands]
        for process in running:
            _, errors = process.communicate(timeout=300)
            self.assertEqual(process.returncode, 0, errors)
        # Each build computes what it finds missing, so their marshalled
        # bytes may differ in reference flags; the code must not.
        views = [archive_view(self.path("dist%d" % n, "main"))
                 for n in range(3)]
        self.assertEqual(views[1], views[0])
        self.assertEqual(views[2], views[0])
        self.assertFalse([p for p in self.cache_files()
                          if os.path.basename(p).startswith(".new-")])

    def test_unwritable_cache_leaves_the_build_working(self):
        self.make_app()
        self.write("xdg/quenza", "a file where the directory should be")
        with mock.patch.dict(os.environ, {cache.CACHE_ENVIRONMENT: ""}):
            self.build_bytes("plain")
        self.build_bytes()
        # Both compile what they use: a .pyc of the interpreter's that
        # another process wrote meanwhile gives the same code, marshalled
        # with other reference flags, so the code is compared, not bytes.
        self.assertEqual(archive_view(self.path("dist", "main")),
                         archive_view(self.path("plain", "main")))


class PycReuseTest(CacheTestCase):
    """A .pyc in __pycache__ is taken only when its header says it was
    compiled from the source as it is now. The .pyc is made to hold other
    code than the source, so that the result tells which was taken."""

    def setUp(self):
        super().setUp()
        os.environ[cache.CACHE_ENVIRONMENT] = ""   # the .pyc alone decides

    def write_pyc(self, source_path, code_text, flags=0, mtime=None,
                  size=None, hash_of=None, magic=None):
        st = os.stat(source_path)
        with open(source_path, "rb") as f:
            source = f.read()
        header = (magic or importlib.util.MAGIC_NUMBER) + \
            flags.to_bytes(4, "little")
        if flags & 1:
            header += importlib.util.source_hash(hash_of or source)
        else:
            header += (int(st.st_mtime) if mtime is None else mtime).to_bytes(
                4, "little") + (st.st_size if size is None else size).to_bytes(
                4, "little")
        path = importlib.util.cache_from_source(source_path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(header + marshal.dumps(compile(code_text, "x", "exec")))

    def test_which_pyc_is_reused(self):
        source = "WHERE = 'source'\n"
        cases = [
            ("timestamp matching", dict(), "pyc"),
            ("checked hash matching", dict(flags=3), "pyc"),
            ("unchecked hash matching", dict(flags=1), "pyc"),
            ("older mtime", dict(mtime=12345), "source"),
            ("other size", dict(size=3), "source"),
            ("hash of another source", dict(flags=3, hash_of=b"X = 1\n"),
             "source"),
            ("other interpreter", dict(magic=b"\x00\x00\r\n"), "source"),
            ("unknown flags", dict(flags=4), "source"),
        ]
        for label, header, expected in cases:
            with self.subTest(label):
                path = self.write("m_%d.py" % len(label), source)
                self.write_pyc(path, "WHERE = 'pyc'\n", **header)
                [data] = compiler.compile_modules([module("m", path)])
                self.assertEqual(run_code(data)["WHERE"], expected)

    def test_damaged_pyc_is_compiled_again(self):
        path = self.write("m.py", "WHERE = 'source'\n")
        self.write_pyc(path, "WHERE = 'pyc'\n")
        pyc = importlib.util.cache_from_source(path)
        with open(pyc, "r+b") as f:
            f.truncate(20)
        [data] = compiler.compile_modules([module("m", path)])
        self.assertEqual(run_code(data)["WHERE"], "source")

    def test_reused_code_names_the_run_directory_file(self):
        path = self.write("pkg/helper.py", APP["helper.py"])
        importlib.util.cache_from_source(path)
        import py_compile
        py_compile.compile(path, doraise=True)
        [data] = compiler.compile_modules(
            [module("pkg.helper", path, "pkg/helper.py")])
        inner = run_code(data)["nested"]()
        self.assertEqual(inner.__code__.co_filename, "pkg/helper.py")
        fresh = compile(APP["helper.py"], "pkg/helper.py", "exec",
                        dont_inherit=True)
        self.assertEqual(marshal.loads(data), fresh)

    def test_optimized_build_takes_the_matching_opt_pyc_only(self):
        path = self.write("m.py", "assert False, 'kept'\nX = 1\n")
        import py_compile
        py_compile.compile(path, doraise=True)   # optimization level 0
        [data] = compiler.compile_modules([module("m", path)], optimize=1)
        self.assertEqual(run_code(data)["X"], 1)  # the assert is gone


class ParallelCompileTest(CacheTestCase):
    def test_parallel_compile_gives_what_serial_compile_gives(self):
        os.environ[cache.CACHE_ENVIRONMENT] = ""
        modules = [module("m%d" % n, self.write(
            "m%d.py" % n, "def f(x):\n    return x * %d\nN = f(2)\n" % n))
            for n in range(compiler.PARALLEL_THRESHOLD * 2)]
        serial = compiler.compile_modules(modules, jobs=1)
        parallel = compiler.compile_modules(modules, jobs=4)
        self.assertEqual(parallel, serial)
        self.assertEqual([run_code(d)["N"] for d in parallel],
                         [2 * n for n in range(len(modules))])

    def test_syntax_error_in_a_worker_names_the_file(self):
        os.environ[cache.CACHE_ENVIRONMENT] = ""
        modules = [module("m%d" % n, self.write("m%d.py" % n, "X = 1\n"))
                   for n in range(compiler.PARALLEL_THRESHOLD * 2)]
        modules[7] = module("bad", self.write("bad.py", "def (:\n"))
        with self.assertRaises(Exception) as caught:
            compiler.compile_modules(modules, jobs=4)
        self.assertIn("bad.py", str(caught.exception))


# Enough of the library that the scans go to worker processes, and a
# library module that does not parse, whose warning must come in order.
SCAN_APP = dict(APP, **{
    "main.py": "import json, helper, shop.cart, argparse, http.client\n"
               "import email.message, badlib\nprint(helper.VALUE)\n"})


def cores(number):
    return mock.patch.object(scan_workers, "available_cores",
                             lambda: number)


def _worker_dies(key, work):
    os._exit(3)


class ParallelScanTest(CacheTestCase):
    """Scans in worker processes must grow the module graph exactly as
    scans in the build's own process do: same modules, same order, same
    importers, same warnings, same archive."""

    def setUp(self):
        super().setUp()
        os.environ[cache.CACHE_ENVIRONMENT] = ""   # every module scanned
        self.make_app(SCAN_APP)
        self.write("lib/badlib.py", "def (:\n")
        patcher = mock.patch.object(sys, "path", [self.path("lib")] +
                                    sys.path)
        patcher.start()
        self.addCleanup(patcher.stop)

    def graph_with(self, number):
        with cores(number):
            found = collect.collect(self.path("app", "main.py"))
        g = found.graph
        return (g.added, [(n.name, n.found_by) for n in g.nodes.values()],
                g.missing, g.left_out, found.warnings)

    def test_workers_grow_the_graph_as_a_serial_scan_does(self):
        serial = self.graph_with(1)
        self.assertTrue(any("badlib" in w for w in serial[-1]), serial[-1])
        pool = mock.patch.object(
            scan_workers.concurrent.futures, "ProcessPoolExecutor",
            wraps=scan_workers.concurrent.futures.ProcessPoolExecutor)
        with pool as started:
            self.assertEqual(self.graph_with(4), serial)
        self.assertTrue(started.called)

    def without_bad_library(self):
        # a module that does not parse does not compile either
        self.write("app/main.py", SCAN_APP["main.py"].replace(", badlib",
                                                              ""))

    def test_parallel_and_serial_builds_are_byte_identical(self):
        self.without_bad_library()
        with cores(1):
            serial = self.build_bytes("serial")
        with cores(4):
            parallel = self.build_bytes("parallel")
        if parallel != serial:
            # marshal marks objects as shared by their reference counts,
            # which a second build in the same process may see otherwise:
            # then the code itself must be the same.
            self.assertEqual(self.contents(parallel), self.contents(serial))

    def contents(self, executable):
        """Every entry's name and data, code unmarshalled, so that two builds
        compare by what they carry."""
        path = self.path("compare.bin")
        with open(path, "wb") as f:
            f.write(executable)
        info = archive.read_archive(path)
        found = []
        for entry in info.toc:
            if entry.type_code == names.TYPE_DIGESTS:
                continue  # digests of the bytes, which may differ
            data = archive.read_entry_data(info, entry)
            if entry.type_code == "z":
                index = pyz.read_pyz_index(data)
                data = {name: pyz.read_pyz_member(data, index, name)
                        for name in index}
            elif entry.type_code in "smM":
                data = marshal.loads(data)
            elif entry.name.endswith(".zip"):
                with zipfile.ZipFile(io.BytesIO(data)) as z:
                    data = {n: marshal.loads(z.read(n)[16:])
                            if n.endswith(".pyc") else z.read(n)
                            for n in z.namelist()}
            found.append((entry.name, entry.type_code, data))
        return found

    def test_syntax_error_found_by_a_worker_names_the_own_file(self):
        self.write("app/shop/cart.py", "import os\ndef (:\n")
        with cores(4), self.assertRaises(QuenzaError) as caught:
            collect.collect(self.path("app", "main.py"))
        self.assertIn("cart.py, line 2, column 5", str(caught.exception))

    def test_failing_workers_leave_the_scans_to_the_build(self):
        serial = self.graph_with(1)
        failures = [
            mock.patch.object(scan_workers.concurrent.futures,
                              "ProcessPoolExecutor",
                              side_effect=OSError(38, "no semaphores")),
            mock.patch.object(scan_workers, "_scan_and_keep", _worker_dies),
        ]
        for failure in failures:
            with self.subTest(failure=failure), failure:
                self.assertEqual(self.graph_with(4), serial)

    def test_workers_fill_the_cache_a_rebuild_reads(self):
        self.without_bad_library()
        del os.environ[cache.CACHE_ENVIRONMENT]
        with cores(4):
            first = self.build_bytes()
        entries = len(self.cache_files())
        with cores(1), mock.patch.object(
                scan_workers.imports, "scan_source",
                side_effect=AssertionError("scanned again")):
            self.assertEqual(self.build_bytes(), first)
        self.assertEqual(len(self.cache_files()), entries)


class CacheSizeTest(CacheTestCase):
    """The build cache keeps at most QUENZA_CACHE_MAX bytes, the entries
    used least recently going first; ``quenza cache`` shows both caches
    and clears either."""

    def put(self, kind, key, size, age):
        """An entry written ``age`` seconds ago; its path."""
        store = cache.BuildCache(kind)
        store.put(key, b"x" * size)
        path = os.path.join(store.directory, key[:2], key[2:])
        when = time.time() - age
        os.utime(path, (when, when))
        return path

    def test_limit_values(self):
        cases = [("", cache.DEFAULT_LIMIT), ("0", 0), ("1000", 1000),
                 ("3k", 3 << 10), ("500M", 500 << 20), ("2G", 2 << 30),
                 ("1GiB", 1 << 30)]
        for text, limit in cases:
            with self.subTest(text=text), mock.patch.dict(
                    os.environ, {cache.LIMIT_ENVIRONMENT: text}):
                self.assertEqual(cache.cache_limit(), limit)
        for text in ("lots", "-1", "1T", "1.5G"):
            with self.subTest(text=text), mock.patch.dict(
                    os.environ, {cache.LIMIT_ENVIRONMENT: text}):
                with self.assertRaises(QuenzaError) as caught:
                    cache.cache_limit()
                self.assertIn("QUENZA_CACHE_MAX=%s is not a size" % text,
                              str(caught.exception))

    def test_least_recently_used_entries_go_first(self):
        keys = [cache.digest(str(n)) for n in range(4)]
        # oldest first: 0 (written long ago), 1, 2, 3 (just now)
        paths = [self.put("code", k, 1000, 400 - 100 * n)
                 for n, k in enumerate(keys)]
        # reading 0 makes it the most recently used
        self.assertEqual(cache.BuildCache("code").get(keys[0]), b"x" * 1000)
        # neither a file of another program in the same shape, nor the
        # extraction cache, nor a temporary file being written is the
        # build cache's to remove; one a killed build left long ago is
        foreign = self.write("xdg/quenza/notes/ab/" + "c" * 62, "mine")
        app = self.write("xdg/quenza/apps/app-0123abcd/" + "d" * 64, "x")
        fresh = self.write("xdg/quenza/code/ab/.new-fresh", cache.ENTRY_MAGIC)
        left = self.write("xdg/quenza/code/ab/.new-left", "")
        os.utime(left, (time.time() - 7200,) * 2)
        cache.trim(2100)
        self.assertEqual([os.path.exists(p) for p in paths],
                         [True, False, False, True])
        for path, kept in ((foreign, True), (app, True), (fresh, True),
                           (left, False)):
            self.assertEqual(os.path.exists(path), kept, path)

    def test_a_build_trims_the_cache_now_and_then(self):
        old = self.put("code", cache.digest("old"), 5000, 1000)
        self.make_app()
        with mock.patch.dict(os.environ, {cache.LIMIT_ENVIRONMENT: "5k"}):
            self.build_bytes()
            self.assertFalse(os.path.exists(old))
            self.assertLessEqual(sum(e.size for e in cache.entries()), 5 << 10)
            # the next build within the interval leaves the cache alone
            again = self.put("code", cache.digest("again"), 6000, 1000)
            self.build_bytes("dist2")
            self.assertTrue(os.path.exists(again))

    def test_cache_command_shows_and_clears_either_cache(self):
        self.put("code", cache.digest("a"), 3000, 0)
        self.put("imports", cache.digest("b"), 1000, 0)
        env = dict(os.environ, QUENZA_CACHE_MAX="1G")
        done = run([sys.executable, QUENZA, "cache"], env=env)
        apps = self.path("xdg", "quenza", "apps")
        self.assertEqual(done.stdout, (
            "build cache %s: 2 entries, %s (at most 1024.0 MiB, "
            "QUENZA_CACHE_MAX)\nextraction cache %s: 0 applications, "
            "0 bytes\n") % (self.path("xdg", "quenza"), format_size(
                4000 + 2 * (4 + 32)), apps), done.stderr)
        cases = [
            # (command, build cache left, extraction cache left)
            (["cache", "clear", "--build"], False, True),
            (["cache", "clear", "--apps"], True, False),
            (["cache", "clear", "--name", "other"], True, True),
            (["cache", "clear", "--name", "app"], True, False),
            (["cache", "clear"], False, False),
        ]
        for argv, build_left, apps_left in cases:
            with self.subTest(argv=argv):
                self.put("code", cache.digest("a"), 3000, 0)
                self.write("xdg/quenza/apps/app-0123abcd/lib.so", "12345")
                done = run([sys.executable, QUENZA] + argv, env=env)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(bool(list(cache.entries())), build_left)
                self.assertEqual(bool(os.listdir(apps)), apps_left)
        self.write("xdg/quenza/apps/app-0123abcd/lib.so", "12345")
        done = run([sys.executable, QUENZA, "cache", "show"], env=env)
        self.assertIn("extraction cache %s: 1 application, 5 bytes" % apps,
                      done.stdout)


if __name__ == "__main__":
    unittest.main()
