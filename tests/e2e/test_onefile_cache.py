"""--onefile-cache end to end: the first start unpacks into the user's cache
and the application runs from there; later starts run from it without
unpacking; the parent leaves it in place; a rebuilt application gets a new
entry and the old one goes; `quenza cache clear` empties the cache; an entry
whose files were damaged is unpacked again, or, when it cannot be, the start
says how to clear it. Each installed CPython 3.8-3.15, built once in
parallel."""

import glob
import os
import re
import struct
import subprocess
import unittest
import zlib

from e2e_support import (build_many, clean_environment, interpreters, quenza_command,
                         remove_tree, run_app, scratch_dir, start_app, describe)

APP = """\
import fcntl, os, sys
print("run dir:", sys._ZEBPASS)
with open(os.path.join(sys._ZEBPASS, "greeting.txt")) as f:
    print("greeting:", f.read().strip())
print("parent:", os.getppid())
# The descriptors this process has on its run directory, by whether they are
# closed on exec.
held = []
for name in os.listdir("/proc/self/fd"):
    try:
        if os.readlink("/proc/self/fd/" + name) == sys._ZEBPASS:
            held.append(bool(fcntl.fcntl(int(name), fcntl.F_GETFD) & fcntl.FD_CLOEXEC))
    except OSError:
        pass
print("descriptors:", held)
probe = os.open(sys._ZEBPASS, os.O_RDONLY)
try:
    fcntl.flock(probe, fcntl.LOCK_EX | fcntl.LOCK_NB)
    print("locked: no")
except BlockingIOError:
    print("locked: yes")
print("markers:", sorted(k for k in os.environ if k.startswith(("_QNZ", "_ZEB"))))
if sys.argv[1:] == ["hold"]:
    sys.stdout.flush()
    sys.stdin.readline()
sys.exit(int(sys.argv[1]) if sys.argv[1:] and sys.argv[1].isdigit() else 0)
"""


def tiny_png():
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    header = struct.pack(">IIBBBBB", 2, 2, 8, 2, 0, 0, 0)
    pixels = zlib.compress(b"".join(b"\0" + b"\x80\x40\x20" * 2 for _ in range(2)))
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", pixels) + chunk(b"IEND", b"")


def libpython_of(entry):
    """The interpreter library unpacked into a cache entry."""
    found = glob.glob(os.path.join(entry, "libpython3*.so*"))
    assert len(found) == 1, found
    return found[0]


WORK = None
INTERPRETERS = []
APPS = {}


def setUpModule():
    global WORK, INTERPRETERS
    WORK = scratch_dir("quenza-cache-")
    INTERPRETERS = interpreters()
    script = os.path.join(WORK, "cached.py")
    with open(script, "w") as f:
        f.write(APP)
    data = os.path.join(WORK, "greeting.txt")
    with open(data, "w") as f:
        f.write("hello from the cache\n")
    jobs = {}
    for interpreter in INTERPRETERS:
        for variant, compress in (("v1", "6"), ("v2", "0")):
            jobs[(interpreter.label, variant)] = dict(
                script=script, distpath=os.path.join(WORK, interpreter.label, variant),
                python=interpreter.executable, name="cached",
                extra_args=["--onefile-cache", "--compress", compress, "--add-data", data])
    image = os.path.join(WORK, "splash.png")
    with open(image, "wb") as f:
        f.write(tiny_png())
    for interpreter in INTERPRETERS[-1:]:
        jobs[(interpreter.label, "splash")] = dict(
            script=script, distpath=os.path.join(WORK, interpreter.label, "splash"),
            python=interpreter.executable, name="cached",
            extra_args=["--onefile-cache", "--add-data", data, "--splash", image])
    APPS.update(build_many(jobs))


def tearDownModule():
    remove_tree(WORK)


class OnefileCache(unittest.TestCase):

    def environment(self, label):
        home = os.path.join(WORK, "home-" + label)
        tmp = os.path.join(WORK, "tmp-" + label)
        os.makedirs(home, exist_ok=True)
        os.makedirs(tmp, exist_ok=True)
        return home, tmp, clean_environment(XDG_CACHE_HOME=None, HOME=home, TMPDIR=tmp)

    def check_output(self, out, in_place=True):
        """The run directory an application's output names, after checking
        that it ran in the process this test started (in_place) or in a child
        of it, held the cache locked and saw no marker."""
        lines = out.decode().splitlines()
        self.assertEqual(lines[1], "greeting: hello from the cache")
        self.assertEqual(lines[2] == "parent: %d" % os.getpid(), in_place, lines[2])
        # In place, the process keeps the lock it was handed, closed on exec
        # again; a child leaves it to its waiting parent.
        self.assertEqual(lines[3], "descriptors: [True]" if in_place else "descriptors: []")
        self.assertEqual(lines[4:6], ["locked: yes", "markers: []"])
        return lines[0][len("run dir: "):]

    def run_ok(self, exe, env, in_place=True):
        done = run_app([exe], env=env)
        self.assertEqual(done.returncode, 0, describe(done))
        self.assertEqual(done.stderr, b"", describe(done))
        return self.check_output(done.stdout, in_place)

    def test_runs_from_the_cache_and_keeps_it(self):
        self.assertTrue(INTERPRETERS, "no CPython 3.8-3.15 found")
        for interpreter in INTERPRETERS:
            with self.subTest(python=interpreter.label):
                v1, v2 = (APPS[(interpreter.label, v)] for v in ("v1", "v2"))
                for built in (v1, v2):
                    if isinstance(built, Exception):
                        self.fail("build failed: %s" % built)
                home, tmp, env = self.environment(interpreter.label)
                base = os.path.join(home, ".cache", "quenza", "apps")

                first = self.run_ok(v1, env)
                self.assertEqual(os.path.dirname(first), base)
                self.assertRegex(os.path.basename(first), r"^cached-[0-9a-f]{32}$")
                self.assertEqual(os.stat(first).st_mode & 0o777, 0o700)
                self.assertEqual(os.listdir(base), [os.path.basename(first)])
                # The run's own temporary directory is gone; the cache stays.
                self.assertEqual(os.listdir(tmp), [])
                self.assertEqual(self.run_ok(v1, env), first)

                # A rebuilt application has its own entry; the older goes.
                second = self.run_ok(v2, env)
                self.assertNotEqual(second, first)
                self.assertEqual(os.listdir(base), [os.path.basename(second)])

                clear = subprocess.run(quenza_command() + ["cache", "clear"], env=env,
                                       capture_output=True, text=True)
                self.assertEqual(clear.returncode, 0, clear.stderr)
                self.assertIn("removed 1", clear.stdout)
                self.assertEqual(os.listdir(base), [])

                # Eight first starts at once, then eight warm ones: all run,
                # from one directory, and nothing else is left.
                for round in ("first", "warm"):
                    starts = [start_app([v1], env=env) for _ in range(8)]
                    dirs = set()
                    for start in starts:
                        out, err = start.communicate(timeout=120)
                        self.assertEqual((start.returncode, err), (0, b""), round)
                        dirs.add(self.check_output(out))
                    self.assertEqual(len(dirs), 1, round)
                    self.assertEqual(os.listdir(base), [os.path.basename(dirs.pop())])
                    self.assertEqual(os.listdir(tmp), [])

    def test_a_warm_start_keeps_its_entry_locked_and_its_status(self):
        self.assertTrue(INTERPRETERS, "no CPython 3.8-3.15 found")
        for interpreter in INTERPRETERS:
            with self.subTest(python=interpreter.label):
                v1, v2 = (APPS[(interpreter.label, v)] for v in ("v1", "v2"))
                home, tmp, env = self.environment("hold-" + interpreter.label)
                entry = self.run_ok(v1, env)
                # The exit status is the application's own.
                self.assertEqual(run_app([v1, "7"], env=env).returncode, 7)
                held = subprocess.Popen([v1, "hold"], env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    seen = b"".join(held.stdout.readline() for _ in range(6))
                    self.assertEqual(self.check_output(seen), entry)
                    # Neither a cleanup nor a newer build's publication
                    # removes an entry a start runs from.
                    clear = subprocess.run(quenza_command() + ["cache", "clear"], env=env,
                                           capture_output=True, text=True)
                    self.assertEqual(clear.returncode, 0, clear.stderr)
                    self.run_ok(v2, env)
                    self.assertTrue(os.path.isfile(os.path.join(entry, "greeting.txt")))
                finally:
                    out, err = held.communicate(b"\n", timeout=120)
                self.assertEqual((held.returncode, out, err), (0, b"", b""))

    def test_a_damaged_entry_is_unpacked_again(self):
        def truncate_libpython(entry):
            library = libpython_of(entry)
            os.truncate(library, os.path.getsize(library) // 2)
            return r"%s: \d+ bytes instead of \d+" % re.escape(os.path.basename(library))

        def remove_lib_dynload(entry):
            remove_tree(os.path.join(entry, "lib-dynload"))
            return r"lib-dynload/[^:/]+: missing"

        self.assertTrue(INTERPRETERS, "no CPython 3.8-3.15 found")
        for interpreter in INTERPRETERS:
            for damage in (truncate_libpython, remove_lib_dynload):
                with self.subTest(python=interpreter.label, damage=damage.__name__):
                    v1 = APPS[(interpreter.label, "v1")]
                    home, tmp, env = self.environment(damage.__name__ + interpreter.label)
                    entry = self.run_ok(v1, env)
                    described = damage(entry)
                    done = run_app([v1], env=env)
                    self.assertEqual(done.returncode, 0, describe(done))
                    self.assertRegex(done.stderr.decode(), r"^\[\d+\] WARNING: the extraction cache "
                                     r"entry %s was damaged \(%s\); unpacking it again\n$"
                                     % (re.escape(entry), described))
                    self.assertEqual(self.check_output(done.stdout), entry)
                    # Unpacked whole again, the damaged entry gone.
                    self.assertEqual(self.run_ok(v1, env), entry)
                    self.assertEqual(os.listdir(os.path.dirname(entry)), [os.path.basename(entry)])

    def test_a_library_damaged_inside_names_the_entry_and_how_to_clear_it(self):
        # Of the right size, all a warm start checks, but no library: in the
        # process restarted in place, and in a splash screen's child.
        self.assertTrue(INTERPRETERS, "no CPython 3.8-3.15 found")
        for label, variant in sorted(key for key in APPS if key[1] in ("v1", "splash")):
            with self.subTest(python=label, variant=variant):
                v1 = APPS[(label, variant)]
                home, tmp, env = self.environment("zeroed-%s-%s" % (variant, label))
                env.pop("DISPLAY", None)
                entry = self.run_ok(v1, env, in_place=variant == "v1")
                library = libpython_of(entry)
                with open(library, "r+b") as f:
                    f.write(bytes(os.path.getsize(library)))
                done = run_app([v1], env=env)
                self.assertEqual(done.returncode, 255, describe(done))
                self.assertIn(b"LOADER: %s is an extraction cache entry; if its files are damaged, "
                              b"`quenza cache clear` removes it and the next start unpacks it "
                              b"again\n" % entry.encode(), done.stderr)
                self.assertEqual(done.stdout, b"")

    def test_an_entry_that_cannot_be_unpacked_again_stops_the_start(self):
        self.assertTrue(INTERPRETERS, "no CPython 3.8-3.15 found")
        interpreter = INTERPRETERS[-1]
        v1 = APPS[(interpreter.label, "v1")]

        def fill(cache):
            # Written until the file system is full.
            with open(os.path.join(cache, "filler"), "wb") as f:
                try:
                    while True:
                        f.write(bytes(1 << 20))
                        f.flush()
                except OSError:
                    pass

        def make_read_only(cache):
            subprocess.run(["mount", "-o", "remount,ro", cache], check=True)

        for label, block in (("full", fill), ("read-only", make_read_only)):
            with self.subTest(label):
                home, tmp, env = self.environment("unrepairable-%s-%s" % (label, interpreter.label))
                cache = os.path.join(home, ".cache")
                os.makedirs(cache, exist_ok=True)
                if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256m,mode=0700", "tmpfs",
                                   cache]).returncode:
                    self.skipTest("cannot mount a tmpfs here")
                try:
                    entry = self.run_ok(v1, env)
                    os.truncate(libpython_of(entry), 0)
                    block(cache)
                    done = run_app([v1], env=env)
                    self.assertEqual(done.returncode, 255, describe(done))
                    self.assertEqual(done.stdout, b"")
                    lines = done.stderr.decode().splitlines()
                    self.assertRegex(lines[0], r"WARNING: the extraction cache entry %s was "
                                     r"damaged" % re.escape(entry))
                    self.assertRegex(lines[-1], r"^\[\d+\] LOADER: cannot unpack into the "
                                     r"extraction cache %s \(.*\): .*; `quenza cache clear` "
                                     r"removes its entries$" % re.escape(entry))
                    # Nothing half-made is left beside the damaged entry.
                    self.assertEqual(os.listdir(os.path.dirname(entry)), [os.path.basename(entry)])
                finally:
                    subprocess.run(["umount", "-l", cache])

    def test_markers_naming_the_cache_from_elsewhere_are_refused(self):
        self.assertTrue(INTERPRETERS, "no CPython 3.8-3.15 found")
        interpreter = INTERPRETERS[-1]
        v1 = APPS[(interpreter.label, "v1")]
        home, tmp, env = self.environment("preset-" + interpreter.label)
        entry = self.run_ok(v1, env)
        other = os.path.join(WORK, "elsewhere-" + interpreter.label)
        os.makedirs(other, mode=0o700, exist_ok=True)
        # The pid marker of an exec'ing process is whatever it says; only the
        # very cache entry of this archive, checked again, is taken.
        fd = os.open(entry, os.O_RDONLY)
        try:
            for passed, lock in ((other, fd), (entry, 0), (other, 0)):
                with self.subTest(passed=passed, lock=lock):
                    preset = dict(env, _ZEBPASS2=passed, _QNZ_CACHE_FD=str(lock))
                    done = subprocess.run(["sh", "-c", 'export _QNZ_PASS_PID=$$; exec "$0"', v1],
                                          env=preset, pass_fds=(fd,), capture_output=True)
                    self.assertEqual(done.returncode, 255, describe(done))
                    self.assertIn(b"LOADER: refusing the markers of another process (_ZEBPASS2=%s): "
                                  b"a restart runs from its own extraction cache entry only!"
                                  % passed.encode(), done.stderr)
                    self.assertEqual(done.stdout, b"")
        finally:
            os.close(fd)

    def test_with_a_splash_screen_a_child_runs_from_the_cache(self):
        for label, variant in APPS:
            if variant != "splash":
                continue
            built = APPS[(label, variant)]
            if isinstance(built, Exception):
                self.fail("build failed: %s" % built)
            home, tmp, env = self.environment("splash-" + label)
            env.pop("DISPLAY", None)
            for start in ("first", "warm"):
                entry = self.run_ok(built, env, in_place=False)
                self.assertEqual(os.path.dirname(entry), os.path.join(home, ".cache", "quenza", "apps"))
                self.assertEqual(os.listdir(tmp), [], start)


if __name__ == "__main__":
    unittest.main()
