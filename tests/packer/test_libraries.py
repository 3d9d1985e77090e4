"""The shared-library resolver against tiny libraries built with gcc: run
paths with $ORIGIN, the loader cache, missing libraries, and glibc's own
libraries, which are never carried."""

import os
import shutil
import subprocess
import unittest

import packer_support
from packer_support import ScratchTestCase
from quenza import QuenzaError
from quenza.native import elf, libraries
from quenza.output import splash
from quenza.output.bundle import Bundle, BundleFile
from quenza.pipeline.splash_files import add_splash_entry, add_splash_files

GCC = shutil.which("gcc")
LDCONFIG = shutil.which("ldconfig") or "/sbin/ldconfig"


@unittest.skipUnless(GCC, "gcc is needed to build the test libraries")
class ResolverTest(ScratchTestCase):

    def library(self, relative, needs=(), rpath=None, runpath=None,
                source="int f_%(stem)s(void) { return 1; }\n", soname=True,
                compiler=None):
        """Builds tmp/RELATIVE, a shared library linked against ``needs``
        (paths of libraries built earlier), with the run path given."""
        path = self.path(*relative.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        stem = os.path.basename(relative).split(".")[0].replace("-", "_")
        c_file = path + ".c"
        with open(c_file, "w") as f:
            f.write(source % {"stem": stem})
        # --no-as-needed: the test libraries use nothing of what they link.
        command = [compiler or GCC, "-shared", "-fPIC", "-Wl,--no-as-needed",
                   "-o", path, c_file]
        if soname:
            command.append("-Wl,-soname," + os.path.basename(relative))
        for need in needs:
            if need.startswith("-l"):
                command.append(need)
            else:
                # Linked by file name, so that DT_NEEDED is its soname.
                command.append(self.path(*need.split("/")))
        if rpath is not None:
            command += ["-Wl,--disable-new-dtags", "-Wl,-rpath," + rpath]
        if runpath is not None:
            command += ["-Wl,--enable-new-dtags", "-Wl,-rpath," + runpath]
        done = packer_support.run(command)
        self.assertEqual(done.returncode, 0, done.stderr)
        os.unlink(c_file)
        return path

    def resolve(self, *files, cache_path="/nonexistent/ld.so.cache",
                directories=()):
        resolver = libraries.Resolver(cache_path, list(directories))
        return libraries.resolve([(os.path.basename(f), f) for f in files],
                                 resolver=resolver)

    def found(self, result):
        return {l.name: os.path.relpath(l.path, self.tmp)
                for l in result.libraries}

    def test_origin_run_paths_are_followed_as_the_loader_does(self):
        # ext (RPATH $ORIGIN/a:$ORIGIN/c) -> liba in a/ -> libb in c/: liba
        # has no run path of its own, so its loader's RPATH applies to it;
        # libc2 comes from liba's own DT_RUNPATH, which disables that.
        self.library("lib/c/libb.so.1")
        self.library("lib/d/libd.so.1")
        self.library("lib/a/liba.so.1", ["lib/c/libb.so.1"])
        self.library("lib/a/libr.so.1", ["lib/d/libd.so.1"],
                     runpath="$ORIGIN/../d")
        ext = self.library("lib/ext.so", ["lib/a/liba.so.1", "lib/a/libr.so.1"],
                           rpath="$ORIGIN/a:${ORIGIN}/c", soname=False)
        self.assertEqual(self.found(self.resolve(ext)), {
            "liba.so.1": "lib/a/liba.so.1", "libb.so.1": "lib/c/libb.so.1",
            "libr.so.1": "lib/a/libr.so.1", "libd.so.1": "lib/d/libd.so.1"})

        # The same chain where liba has a DT_RUNPATH: the loader no longer
        # looks at its loader's RPATH, so libb is not found.
        self.library("lib/a/liba.so.1", ["lib/c/libb.so.1"],
                     runpath="$ORIGIN/nowhere")
        with self.assertRaises(QuenzaError) as raised:
            self.resolve(ext)
        self.assertIn("libb.so.1, needed by ext.so -> liba.so.1, not found",
                      str(raised.exception))

    def test_runpath_is_not_inherited_by_what_the_library_loads(self):
        self.library("lib/deps/libleaf.so.1")
        self.library("lib/deps/libmid.so.1", ["lib/deps/libleaf.so.1"])
        ext = self.library("lib/ext.so", ["lib/deps/libmid.so.1"],
                           runpath="$ORIGIN/deps", soname=False)
        with self.assertRaises(QuenzaError) as raised:
            self.resolve(ext)
        self.assertIn("libleaf.so.1, needed by ext.so -> libmid.so.1",
                      str(raised.exception))
        # In a default directory it is found.
        result = self.resolve(ext, directories=[self.path("lib", "deps")])
        self.assertEqual(sorted(self.found(result)),
                         ["libleaf.so.1", "libmid.so.1"])

    def test_splash_lists_what_tcl_and_tk_need_each_after_its_needs(self):
        # tk -> libX -> (libxcb, libz), tcl -> libz; libssl is carried for
        # another file and stays out of the list.
        self.library("lib/libz.so.1")
        self.library("lib/libxcb.so.1")
        self.library("lib/libssl.so.3", ["lib/libz.so.1"])
        self.library("lib/libX.so.1", ["lib/libxcb.so.1", "lib/libz.so.1"])
        tcl = self.library("lib/libtcl8.6.so", ["lib/libz.so.1"])
        tk = self.library("lib/libtk8.6.so", ["lib/libX.so.1", "lib/libtcl8.6.so"])
        self.write("tk8.6/tk.tcl", "# tk.tcl")
        bundle = Bundle(python_version=312, python_library="libpython3.12.so.1.0")
        bundle.files += [BundleFile("libssl.so.3", source=self.path("lib", "libssl.so.3"),
                                    binary=True)]
        names = add_splash_files(bundle, tcl_library=tcl, tk_library=tk,
                                 tk_script_dir=self.path("tk8.6"))
        for name in ("libz.so.1", "libxcb.so.1", "libX.so.1"):
            bundle.files.append(BundleFile(name, source=self.path("lib", name),
                                           binary=True))
        add_splash_entry(bundle, self.write("s.gif", b"GIF89a..."), None, names)
        expected = ["libtcl8.6.so", "libtk8.6.so", "libz.so.1", "libxcb.so.1",
                    "libX.so.1", "_tk_library/tk.tcl"]
        self.assertEqual(
            splash.decode_resource(bundle.entries[-1].data)["requirements"], expected)
        self.assertEqual(bundle.splash_requirements, expected)
        self.assertEqual(libraries.load_order(
            [tk], {"libX.so.1": self.path("lib", "libX.so.1"),
                   "libxcb.so.1": self.path("lib", "libxcb.so.1")}),
            ["libxcb.so.1", "libX.so.1"])

    def test_library_found_only_through_the_loader_cache(self):
        self.library("cached/libcached.so.3")
        ext = self.library("app/ext.so", ["cached/libcached.so.3"],
                           soname=False)
        with open(self.path("ld.so.conf"), "w") as f:
            f.write(self.path("cached") + "\n")
        cache = self.path("ld.so.cache")
        done = packer_support.run([LDCONFIG, "-X", "-C", cache,
                                   "-f", self.path("ld.so.conf")])
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(cache, "rb") as f:
            entries = libraries.parse_loader_cache(f.read())
        self.assertIn(("libcached.so.3", self.path("cached", "libcached.so.3")), entries)
        result = self.resolve(ext, cache_path=cache)
        self.assertEqual(self.found(result),
                         {"libcached.so.3": "cached/libcached.so.3"})

    def test_missing_library_names_the_library_and_who_needs_it(self):
        self.library("gone/libgone.so.7")
        self.library("lib/libhas.so.1", ["gone/libgone.so.7"])
        ext = self.library("lib/_speedups.so", ["lib/libhas.so.1"],
                           runpath="$ORIGIN", soname=False)
        os.unlink(self.path("gone", "libgone.so.7"))
        with self.assertRaises(QuenzaError) as raised:
            self.resolve(ext)
        message = str(raised.exception)
        self.assertIn("libgone.so.7, needed by _speedups.so -> libhas.so.1, "
                      "not found", message)
        self.assertNotIn("libhas.so.1, needed", message)

    def test_what_only_optional_files_lack_is_listed_not_raised(self):
        # A library a package may load by path is optional: what it lacks
        # is listed. A required file lacking the same library, directly or
        # through a library an optional file brought first, still fails.
        self.library("gone/libgone.so.7")
        self.library("lib/libhas.so.1", ["gone/libgone.so.7"])
        opt = self.library("pkg/libopt.so", ["lib/libhas.so.1"],
                           soname=False)
        direct = self.library("pkg/libdirect.so", ["gone/libgone.so.7"],
                              soname=False)
        req = self.library("pkg/_req.so", ["lib/libhas.so.1"], soname=False)
        os.unlink(self.path("gone", "libgone.so.7"))
        resolver = libraries.Resolver("/nonexistent/ld.so.cache",
                                      [self.path("lib")])
        for files, fails in [([opt], False), ([opt, direct], False),
                             ([opt, req], True), ([direct, req], True)]:
            labelled = [(os.path.basename(f), f) for f in files]
            optional = {"libopt.so", "libdirect.so"}
            with self.subTest(files=[label for label, _ in labelled]):
                if fails:
                    with self.assertRaises(QuenzaError) as raised:
                        libraries.resolve(labelled, resolver=resolver,
                                          optional=optional)
                    self.assertIn("needed by _req.so -> libhas.so.1",
                                  str(raised.exception))
                    continue
                result = libraries.resolve(labelled, resolver=resolver,
                                           optional=optional)
                self.assertEqual(self.found(result),
                                 {"libhas.so.1": "lib/libhas.so.1"})
                self.assertTrue(result.not_found)
                self.assertTrue(all(t.startswith("libgone.so.7, needed by ")
                                    for t in result.not_found))

    def test_a_library_of_another_machine_is_passed_over(self):
        # The loader skips a file of the wrong ELF class or machine under the
        # right name and goes on searching.
        self.write("wrong/libpick.so.1", b"\x7fELF\x01\x01\x01" + bytes(200))
        self.library("right/libpick.so.1")
        ext = self.library("app/ext.so", ["right/libpick.so.1"],
                           runpath=self.path("wrong") + ":" +
                           self.path("right"), soname=False)
        self.assertEqual(self.found(self.resolve(ext)),
                         {"libpick.so.1": "right/libpick.so.1"})

    def test_glibc_is_never_carried_but_libstdcxx_and_libcrypt_are(self):
        source = ("#include <math.h>\n#include <pthread.h>\n#include <dlfcn.h>\n"
                  "#include <crypt.h>\n"
                  "double f(double x) { dlerror(); crypt(\"a\", \"ab\");"
                  " return sqrt(x) + (double)pthread_self(); }\n")
        plain = self.library("app/plain.so", ["-lm", "-lpthread", "-ldl",
                                              "-lrt", "-lresolv", "-lcrypt"],
                             source=source, soname=False)
        cxx = self.library("app/cxx.so", [], soname=False,
                           source="#include <string>\nstd::string g() "
                                  "{ return std::string(40, 'x'); }\n",
                           compiler=shutil.which("g++") or GCC)  # g++ takes .c as C++
        result = libraries.resolve([("plain.so", plain), ("cxx.so", cxx)])
        names = {l.name for l in result.libraries}
        self.assertIn("libstdc++.so.6", names)
        self.assertIn("libcrypt.so.1", names)
        self.assertFalse({n for n in names if libraries.is_system_library(n)})
        self.assertFalse(names & {"libc.so.6", "libm.so.6", "libgcc_s.so.1"})
        self.assertIsNotNone(result.glibc)
        self.assertGreaterEqual(result.glibc, (2, 2))

    def test_every_library_of_debians_libc6_counts_as_glibc(self):
        try:
            listed = subprocess.run(["dpkg", "-L", "libc6"], capture_output=True,
                                    text=True, timeout=60).stdout.split()
        except OSError:
            self.skipTest("dpkg is not available")
        names = {os.path.basename(p) for p in listed
                 if "/gconv/" not in p and ".so" in os.path.basename(p)
                 and os.path.isfile(p)}
        self.assertIn("libc.so.6", names)
        self.assertEqual({n for n in names if not libraries.is_system_library(n)},
                         set())
        for carried in ("libcrypt.so.1", "libnsl.so.2", "libstdc++.so.6",
                        "libz.so.1", "libssl.so.3"):
            self.assertFalse(libraries.is_system_library(carried), carried)


@unittest.skipUnless(GCC, "gcc is needed to build the test libraries")
class ElfReaderTest(ScratchTestCase):

    def test_reads_what_readelf_reads(self):
        path = self.path("libx.so")
        with open(path + ".c", "w") as f:
            f.write("#include <math.h>\ndouble g(double x) { return sqrt(x); }\n")
        done = packer_support.run([GCC, "-shared", "-fPIC", "-o", path, path + ".c",
                                   "-lm", "-Wl,-soname,libx.so.9",
                                   "-Wl,--enable-new-dtags", "-Wl,-rpath,$ORIGIN/q:/opt/z"])
        self.assertEqual(done.returncode, 0, done.stderr)
        info = elf.read_file(path)
        self.assertEqual(info.soname, "libx.so.9")
        self.assertEqual(info.runpath, ["$ORIGIN/q", "/opt/z"])
        self.assertTrue(info.has_runpath)
        self.assertEqual(info.rpath, [])
        self.assertIn("libm.so.6", info.needed)
        self.assertIn("GLIBC_2.2.5", info.version_needs.get("libc.so.6", set()) |
                      info.version_needs.get("libm.so.6", set()))

    def test_damaged_files_raise_value_error_only(self):
        path = self.path("liby.so")
        with open(path + ".c", "w") as f:
            f.write("int y(void) { return 2; }\n")
        packer_support.run([GCC, "-shared", "-fPIC", "-o", path, path + ".c"])
        with open(path, "rb") as f:
            data = f.read()
        for length in range(0, len(data), 97):
            try:
                elf.parse(data[:length])
            except ValueError:
                pass
        flipped = bytearray(data)
        for position in range(16, min(len(flipped), 4096), 7):
            flipped[position] ^= 0xFF
            try:
                elf.parse(bytes(flipped))
            except ValueError:
                pass
            flipped[position] ^= 0xFF
        self.assertIsNone(elf.parse(b"not an elf file"))
        self.assertIsNone(elf.read_file(self.path("does-not-exist")))


if __name__ == "__main__":
    unittest.main()
