"""The splash screen end to end: applications packed with ``--splash`` run
with the real bootloader, the real Tcl/Tk 8.6 and a private Xvfb.

The packaged applications talk to the test through files in a scratch
directory named by QNZ_TEST_DIR: they report what they see of the process
that shows the splash screen (the self-extracting parent, or themselves in
onedir mode) and wait for the test's "release" files, so that the test can
look at the screen while they run. Every wait has a generous time-out and
none is used to measure anything.
"""

import json
import os
import re
import select
import shutil
import struct
import subprocess
import sys
import time
import unittest
import zlib

import e2e_support as support
import xvfb

sys.path.insert(0, os.path.join(support.SOURCE_DIR, "packer"))
from quenza.format import archive, names
from quenza.native import libraries
from quenza.output import splash  # noqa: E402

WAIT_TIMEOUT = 60
IMAGE_WIDTH, IMAGE_HEIGHT = 200, 120
RED, BLUE, GREEN = (255, 0, 0), (0, 0, 255), (0, 255, 0)
FAILED_TO_LOAD = b"SPLASH: Failed to load Tcl/Tk libraries!\n"
DISPLAY_LOST = b"SPLASH: X server connection lost; splash screen closed.\n"


def image_pixel(x, y):
    """A checkerboard of 20-pixel red and blue squares with a green band at
    the top, so that a shifted or cropped image does not match."""
    if y < 10:
        return GREEN
    return RED if (x // 20 + y // 20) % 2 else BLUE


def encode_png(width, height, pixel):
    """An 8-bit RGB PNG, written the simplest valid way (filter 0 rows)."""
    rows = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(width))
                    for y in range(height))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data)))

    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def encode_gif(width, height, pixel):
    """A GIF89a of at most four colours. The LZW stream sends a clear code
    before every second pixel, so that no code is ever longer than 3 bits:
    large, but valid for every decoder."""
    palette, indexes = [], []
    for y in range(height):
        for x in range(width):
            colour = pixel(x, y)
            if colour not in palette:
                palette.append(colour)
            indexes.append(palette.index(colour))
    assert len(palette) <= 4
    palette += [(0, 0, 0)] * (4 - len(palette))
    clear, end = 4, 5
    codes = []
    for at in range(0, len(indexes), 2):
        codes += [clear] + indexes[at:at + 2]
    codes.append(end)
    packed, value, bits = bytearray(), 0, 0
    for code in codes:
        value |= code << bits
        bits += 3
        while bits >= 8:
            packed.append(value & 0xFF)
            value >>= 8
            bits -= 8
    if bits:
        packed.append(value)
    blocks = b"".join(bytes([len(packed[i:i + 255])]) + packed[i:i + 255]
                      for i in range(0, len(packed), 255))
    return (b"GIF89a" + struct.pack("<HHBBB", width, height, 0x81, 0, 0)
            + b"".join(bytes(c) for c in palette)
            + b"\x2c" + struct.pack("<HHHHB", 0, 0, width, height, 0)
            + b"\x02" + blocks + b"\x00\x3b")


IMAGE_ENCODERS = {"png": encode_png, "gif": encode_gif}

# The packaged application. argv[1] says where the splash screen lives:
# "parent" (self-extracting) or "self" (onedir). Further flags:
#   --hold              wait for the file "release" before ending
#   --thread-gone       wait until the splash thread has ended
#   --status-last NAME  wait until the splash script has logged NAME
#   --hold-at-exit      in an atexit handler (inside interpreter finalisation),
#                       write "atexit" and wait for "release-exit"
APP = (support.TEST_APP_PROLOGUE + r'''
import atexit

def thread_ids(pid):
    return sorted(int(t) for t in os.listdir("/proc/%%d/task" %% pid))

def splash_process_state(pid):
    with open("/proc/%%d/maps" %% pid) as f:
        maps = [line.split()[-1] for line in f if "/" in line]
    return {"tk": sorted({m for m in maps if os.path.basename(m).startswith("libtk8.6")}),
            "tcl": sorted({m for m in maps if os.path.basename(m).startswith("libtcl8.6")}),
            "x11": sorted({m for m in maps if os.path.basename(m).startswith("libX11.so")}),
            "threads": len(thread_ids(pid))}

def last_logged():
    lines = logged()
    return lines[-1] if lines else None

args = sys.argv[1:]
pid = os.getppid() if args[0] == "parent" else os.getpid()
state = {"pid": pid, "zebpass": getattr(sys, "_ZEBPASS", None),
         "start": splash_process_state(pid)}
# Before the splash screen the bootloader has no thread but its main one, and
# the splash thread starts Tcl's notifier thread, which stays until Tcl is
# finalised: the splash thread is the oldest of the others.
others = [t for t in thread_ids(pid) if t != pid]
splash_thread = others[0] if others else None
if "--status-last" in args:
    name = args[args.index("--status-last") + 1]
    state["status_seen"] = wait_for(lambda: last_logged() == name)
report("started", state)
if "--hold" in args:
    wait_for(lambda: os.path.exists(os.path.join(DIR, "release")))
if "--thread-gone" in args:
    state["thread_gone"] = wait_for(lambda: splash_thread not in thread_ids(pid))
    state["after"] = splash_process_state(pid)
    report("after", state)

def hold_at_exit():
    report("atexit", splash_process_state(pid))
    wait_for(lambda: os.path.exists(os.path.join(DIR, "release-exit")))

if "--hold-at-exit" in args:
    atexit.register(hold_at_exit)
print("application ran")
''') % {"timeout": WAIT_TIMEOUT}

# Appends every status text to the file named by QNZ_SPLASH_LOG; keeps the
# withdrawn main window so that the event loop goes on.
RECORDING_SCRIPT = r'''
wm withdraw .
set splash_log [open $::env(QNZ_SPLASH_LOG) w]
fconfigure $splash_log -buffering line
proc splash_record {args} { puts $::splash_log $::status_text }
trace add variable status_text write splash_record
'''

# Evaluation itself calls exit: the splash screen must end, the application not.
EXIT_SCRIPT = r'''
close [open [file join $::env(QNZ_TEST_DIR) evaluated] w]
exit
'''

# A script error after the window is up: not reported, and the window stays.
ERROR_SCRIPT = splash.DEFAULT_SCRIPT + r'''
no_such_command "is an error"
'''

# The default screen, whose only window the script closes by itself once the
# test has created "close-splash" (so that the application has seen the
# splash thread first).
DESTROY_SCRIPT = splash.DEFAULT_SCRIPT + r'''
proc close_when_told {} {
    if {[file exists [file join $::env(QNZ_TEST_DIR) close-splash]]} {
        close [open [file join $::env(QNZ_TEST_DIR) evaluated] w]
        destroy .
    } else {
        after 300 close_when_told
    }
}
after 300 close_when_told
'''


def wait_until(test, what, timeout=WAIT_TIMEOUT):
    deadline = time.monotonic() + timeout
    while True:
        value = test()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %ds waiting for %s" % (timeout, what))
        time.sleep(0.05)


def read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def splash_windows():
    """(x, y) of every window of the test image's size, from xwininfo."""
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True,
                         timeout=WAIT_TIMEOUT).stdout
    found = []
    for match in re.finditer(r"\s(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)", out):
        width, height, x, y = map(int, match.groups())
        if (width, height) == (IMAGE_WIDTH, IMAGE_HEIGHT):
            found.append((x, y))
    return sorted(set(found))


def screenshot(path):
    """Saves the whole screen as PNG; returns its raw RGB bytes."""
    subprocess.run(["import", "-window", "root", path], check=True, timeout=WAIT_TIMEOUT,
                   capture_output=True)
    return subprocess.run(["convert", path, "-depth", "8", "rgb:-"], check=True,
                          capture_output=True, timeout=WAIT_TIMEOUT).stdout


def match_fraction(rgb, origin, tolerance=24):
    """Fraction of the test image's pixels found at origin on the screen."""
    ox, oy = origin
    matched = 0
    for y in range(IMAGE_HEIGHT):
        for x in range(IMAGE_WIDTH):
            sx, sy = ox + x, oy + y
            if not (0 <= sx < xvfb.SCREEN_WIDTH and 0 <= sy < xvfb.SCREEN_HEIGHT):
                continue
            at = (sy * xvfb.SCREEN_WIDTH + sx) * 3
            if all(abs(a - b) <= tolerance for a, b in zip(rgb[at:at + 3], image_pixel(x, y))):
                matched += 1
    return matched / (IMAGE_WIDTH * IMAGE_HEIGHT)


def extracted_names(executable):
    """Names of the 'Z', 'b', 'n' and 'x' entries, in TOC order, as
    ``quenza inspect`` lists them."""
    done = subprocess.run(support.quenza_command() + ["inspect", executable],
                          capture_output=True, text=True, timeout=support.BUILD_TIMEOUT)
    if done.returncode != 0:
        raise AssertionError("quenza inspect failed:\n" + done.stdout + done.stderr)
    lines = done.stdout.splitlines()
    header = next(i for i, line in enumerate(lines) if line.split()[:1] == ["type"])
    names = []
    for line in lines[header + 1:]:
        fields = line.split(None, 5)
        if len(fields) == 6 and fields[0] in ("Z", "b", "n", "x"):
            names.append(fields[5])
    return names


def patch_splash_resource(executable, **new_names):
    """Rewrites name fields of the executable's splash resource in place
    (the resource is stored, not compressed); each new name must be as long
    as the old one so that nothing else moves."""
    info = archive.read_archive(executable)
    entry = next(e for e in info.toc if e.type_code == names.TYPE_SPLASH)
    assert not entry.compressed
    fields = ("tcl_library_name", "tk_library_name", "tk_library_dir_name", "run_dir_name")
    start = info.archive_start + entry.data_offset
    with open(executable, "r+b") as f:
        f.seek(start)
        header = bytearray(f.read(splash.HEADER_SIZE))
        for field, value in new_names.items():
            at = fields.index(field) * splash.NAME_FIELD
            old = header[at:at + splash.NAME_FIELD].split(b"\0", 1)[0]
            assert len(value) == len(old), (value, old)
            header[at:at + len(old)] = value.encode()
        f.seek(start)
        f.write(header)


def staged_tk_library(state):
    """Where a self-extracting parent loads Tk from, by the report of its
    child: the requirements' own directory under the extraction directory."""
    return os.path.realpath(os.path.join(state["zebpass"], splash.RUN_DIR_NAME,
                                         splash.TK_LIBRARY_NAME))


def newest_interpreter():
    found = support.interpreters()
    if not found:
        raise AssertionError("no CPython 3.8-3.15 found")
    return max(found, key=lambda i: (i.version, not i.label.startswith("debian")))


class SplashTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        xvfb.require_tools("Xvfb", "import", "convert", "xwininfo")
        cls.work = support.scratch_dir("quenza-splash-")
        cls.python = newest_interpreter().executable
        source = os.path.join(cls.work, "src")
        os.mkdir(source)
        images = {}
        for kind, encode in IMAGE_ENCODERS.items():
            images[kind] = os.path.join(source, "splash." + kind)
            with open(images[kind], "wb") as f:
                f.write(encode(IMAGE_WIDTH, IMAGE_HEIGHT, image_pixel))
        app = os.path.join(source, "app.py")
        with open(app, "w") as f:
            f.write(APP)
        scripts = {"recording": RECORDING_SCRIPT, "exit": EXIT_SCRIPT,
                   "destroy": DESTROY_SCRIPT, "error": ERROR_SCRIPT}
        for name, text in scripts.items():
            with open(os.path.join(source, name + ".tcl"), "w") as f:
                f.write(text)

        def job(name, mode="onefile", script=None, image="png", extra=()):
            extra = ["--splash", images[image]] + list(extra)
            if script:
                extra += ["--splash-script", os.path.join(source, script + ".tcl")]
            return dict(script=app, distpath=os.path.join(cls.work, "dist-" + name),
                        python=cls.python, mode=mode, name="app", extra_args=extra)

        cls.builds = support.build_many({
            "default": job("default"),
            "default-gif": job("default-gif", image="gif"),
            "error": job("error", script="error"),
            "recording": job("recording", script="recording"),
            "exit": job("exit", script="exit"),
            "destroy": job("destroy", script="destroy"),
            "missing-tcl": job("missing-tcl"),
            "onedir": job("onedir", mode="onedir"),
            "onedir-contents": job("onedir-contents", mode="onedir",
                                   extra=["--contents-directory", "lib"]),
        })
        if isinstance(cls.builds["missing-tcl"], str):
            patch_splash_resource(cls.builds["missing-tcl"], tcl_library_name="libtclX.Y.so")
        cls.dlclose_probe = os.path.join(cls.work, "dlclose_probe.so")
        compiler = shutil.which("cc") or shutil.which("gcc")
        if compiler is None:
            raise AssertionError("no C compiler (cc) for dlclose_probe.c")
        subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-o", cls.dlclose_probe,
                        os.path.join(support.HERE, "dlclose_probe.c"), "-ldl"],
                       check=True, timeout=support.BUILD_TIMEOUT)
        cls.display_context = xvfb.display()
        cls.display = cls.display_context.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.display_context.__exit__(None, None, None)
        support.remove_tree(cls.work)

    def setUp(self):
        self.dir = os.path.join(self.work, "run-" + self.id().rsplit(".", 1)[-1])
        os.mkdir(self.dir)
        self.processes = []

    def tearDown(self):
        for name in ("release", "release-exit"):
            open(os.path.join(self.dir, name), "w").close()
        for process in self.processes:
            if process.poll() is None:
                process.kill()
            process.communicate()

    def executable(self, key):
        built = self.builds[key]
        if isinstance(built, Exception):
            raise AssertionError("build %s failed: %s" % (key, built))
        return built

    def start(self, key, *args, **env):
        # Unpacked under the test's own directory: a run that tearDown has
        # to kill leaves its files there, not in /tmp.
        overrides = {"QNZ_TEST_DIR": self.dir, "DISPLAY": self.display, "TMPDIR": self.dir}
        overrides.update(env)
        environment = support.clean_environment(**overrides)
        process = support.start_app([self.executable(key)] + list(args), env=environment)
        self.processes.append(process)
        return process

    def release(self, name="release"):
        open(os.path.join(self.dir, name), "w").close()

    def finish(self, process):
        """Waits for the end; asserts status 0 and the application's output;
        returns stderr (where the bootloader's messages go)."""
        out, err = process.communicate(timeout=support.RUN_TIMEOUT)
        self.assertEqual((process.returncode, out), (0, b"application ran\n"),
                         err.decode(errors="replace"))
        return err

    def wait_for_stderr(self, process, expected):
        """Reads the process's stderr until it holds ``expected``; returns
        what was read. Fails when the process ends first."""
        seen = b""
        deadline = time.monotonic() + WAIT_TIMEOUT
        while expected not in seen:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("timed out waiting for %r on stderr; got %r"
                                     % (expected, seen))
            ready, _, _ = select.select([process.stderr], [], [], left)
            chunk = os.read(process.stderr.fileno(), 4096) if ready else b""
            if ready and not chunk:
                raise AssertionError("stderr ended (status %s) without %r; got %r"
                                     % (process.wait(), expected, seen))
            seen += chunk
        return seen

    def reported(self, name):
        """The application's report ``name``; fails at once, with the
        application's output, when the application ended without it."""
        path = os.path.join(self.dir, name)

        def ready():
            ended = self.processes and self.processes[-1].poll() is not None
            value = read_json(path)
            if value is None and ended:
                process = self.processes[-1]
                out, err = process.communicate()
                raise AssertionError("the application ended without reporting %s: "
                                     "status %s\n%s%s" % (name, process.returncode,
                                                          out.decode(errors="replace"),
                                                          err.decode(errors="replace")))
            return value

        return wait_until(ready, "the application's report " + name)

    def wait_for_image(self, shot):
        """Waits until the test image shows on the screen; returns the
        window's position and the fraction of pixels matched. The last
        screenshot stays in ``shot``."""
        seen = {"fraction": 0.0, "window": None}

        def shown():
            windows = splash_windows()
            if not windows:
                return False
            seen["window"] = windows[0]
            seen["fraction"] = match_fraction(screenshot(shot), windows[0])
            return seen["fraction"] >= 0.9

        try:
            wait_until(shown, "the splash image on the screen")
        finally:
            print("%s: %.4f of the image's pixels matched at %s"
                  % (os.path.basename(shot), seen["fraction"], seen["window"]),
                  file=sys.stderr)
        return seen["window"], seen["fraction"]

    def keep_artefact(self, path, name):
        build_dir = os.environ.get("QUENZA_BUILD_DIR")
        if build_dir and os.path.exists(path):
            target = os.path.join(build_dir, "test-artefacts", name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy(path, target)
            print("screenshot kept as %s" % target, file=sys.stderr)

    def test_image_is_shown_centred_while_the_application_runs(self):
        centre = ((xvfb.SCREEN_WIDTH - IMAGE_WIDTH) // 2,
                  (xvfb.SCREEN_HEIGHT - IMAGE_HEIGHT) // 2)
        # (build, name of the kept screenshot)
        for key, artefact in (("default", "splash.png"), ("default-gif", "splash-gif.png"),
                              ("error", None)):
            with self.subTest(key):
                for name in ("release", "started"):
                    if os.path.exists(os.path.join(self.dir, name)):
                        os.unlink(os.path.join(self.dir, name))
                process = self.start(key, "parent", "--hold")
                state = self.reported("started")
                self.assertEqual(state["start"]["tk"], [staged_tk_library(state)], state)
                self.assertGreaterEqual(state["start"]["threads"], 2,
                                        "no splash thread in the parent")
                shot = os.path.join(self.dir, key + ".png")
                try:
                    window, _ = self.wait_for_image(shot)
                finally:
                    if artefact:
                        self.keep_artefact(shot, artefact)
                self.assertEqual(window, centre)
                self.release()
                self.assertEqual(self.finish(process), b"")
                self.assertFalse(os.path.exists(state["zebpass"]),
                                 "extraction directory left behind")
                wait_until(lambda: not splash_windows(), "the splash window to go")

    def test_runs_where_tcl_tk_and_the_x_client_libraries_are_not_installed(self):
        # Hide this machine's Tcl/Tk and every library they need beyond glibc
        # (Xlib, fontconfig, ...) from the application in a private mount
        # namespace: only the packed copies are left. The X server, started
        # outside, keeps its own.
        tcltk = [splash.find_library(splash.TCL_LIBRARY_NAME),
                 splash.find_library(splash.TK_LIBRARY_NAME)]
        needed = libraries.resolve([(path, path) for path in tcltk]).libraries
        self.assertIn("libX11.so.6", [library.name for library in needed])
        hidden = sorted({os.path.realpath(path)
                         for path in tcltk + [library.path for library in needed]})
        empty = os.path.join(self.dir, "empty")
        os.mkdir(empty)
        mounts = ["mount --bind /dev/null '%s'" % path for path in hidden]
        for directory in {os.path.dirname(splash.find_tk_script_dir()), "/usr/share/tcltk"}:
            if os.path.isdir(directory):
                mounts.append("mount --bind '%s' '%s'" % (empty, directory))
        probe = subprocess.run(["unshare", "--mount", "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no private mount namespace here (unshare --mount: %s)"
                          % probe.stderr.decode(errors="replace").strip())
        command = " && ".join(mounts + ['exec "$@"'])
        environment = support.clean_environment(QNZ_TEST_DIR=self.dir, DISPLAY=self.display,
                                                TMPDIR=self.dir)
        process = subprocess.Popen(
            ["unshare", "--mount", "sh", "-c", command, "sh", self.executable("default"),
             "parent", "--hold"], env=environment, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.processes.append(process)
        state = self.reported("started")
        self.assertEqual(state["start"]["tk"], [staged_tk_library(state)], state)
        staged_x11 = os.path.join(state["zebpass"], splash.RUN_DIR_NAME, "libX11.so.6")
        self.assertEqual(state["start"]["x11"], [os.path.realpath(staged_x11)], state)
        self.wait_for_image(os.path.join(self.dir, "uninstalled.png"))
        self.release()
        self.assertEqual(self.finish(process), b"")

    def test_status_text_names_every_unpacked_entry_in_toc_order(self):
        executable = self.executable("recording")
        expected = extracted_names(executable)
        self.assertIn(splash.TCL_LIBRARY_NAME, expected)
        log = os.path.join(self.dir, "status.log")
        process = self.start("recording", "parent", "--status-last", expected[-1],
                             QNZ_SPLASH_LOG=log)
        self.assertEqual(self.finish(process), b"")
        self.assertTrue(self.reported("started")["status_seen"])
        with open(log) as f:
            self.assertEqual(f.read().splitlines(), expected)

    def test_splash_ends_early_while_the_application_runs(self):
        # The script writes "evaluated" just before it exits or closes its window.
        for key in ("exit", "destroy"):
            with self.subTest(key):
                for name in ("release", "started", "after", "evaluated", "close-splash"):
                    if os.path.exists(os.path.join(self.dir, name)):
                        os.unlink(os.path.join(self.dir, name))
                process = self.start(key, "parent", "--hold", "--thread-gone")
                self.reported("started")
                open(os.path.join(self.dir, "close-splash"), "w").close()
                wait_until(lambda: os.path.exists(os.path.join(self.dir, "evaluated")),
                           "the splash script of " + key)
                self.release()
                after = self.reported("after")
                self.assertTrue(after["thread_gone"], after)
                self.assertEqual(splash_windows(), [])
                self.assertEqual(self.finish(process), b"")

    def test_application_outlives_the_x_server(self):
        # The X server of this test goes away while the splash screen shows.
        # (build, where the splash screen lives)
        for key, where in (("default", "parent"), ("onedir", "self")):
            with self.subTest(key):
                for name in ("release", "started"):
                    if os.path.exists(os.path.join(self.dir, name)):
                        os.unlink(os.path.join(self.dir, name))
                with xvfb.server() as server:
                    process = self.start(key, where, "--hold", DISPLAY=server.name)
                    state = self.reported("started")
                    wait_until(splash_windows, "the splash window")
                    server.stop()
                    message = b"[%d] %s" % (state["pid"], DISPLAY_LOST)
                    # The loss was handled before the application goes on to its end.
                    err = self.wait_for_stderr(process, message)
                    self.release()
                    err += self.finish(process)
                self.assertEqual(err, message)
                if where == "parent":
                    self.assertFalse(os.path.exists(state["zebpass"]),
                                     "extraction directory left behind")

    def test_application_runs_when_the_splash_screen_cannot_start(self):
        # (build, environment, what stderr must hold)
        cases = [("missing-tcl", {}, FAILED_TO_LOAD),   # once, by the parent
                 ("default", {"DISPLAY": None}, b"")]   # Tk_Init fails silently
        for key, env, message in cases:
            with self.subTest(key, **env):
                if os.path.exists(os.path.join(self.dir, "started")):
                    os.unlink(os.path.join(self.dir, "started"))
                err = self.finish(self.start(key, "parent", **env))
                state = self.reported("started")
                self.assertEqual(err, b"[%d] %s" % (state["pid"], message) if message else b"")
                if message:
                    self.assertEqual((state["start"]["tk"], state["start"]["tcl"]), ([], []))
                self.assertFalse(os.path.exists(state["zebpass"]))

    def test_tcl_and_tk_are_unloaded_after_the_splash_thread_and_the_interpreter_end(self):
        # (build, where the splash screen lives, Py_IsInitialized() by then)
        for key, where, python in (("default", "parent", "-"), ("onedir", "self", "0")):
            with self.subTest(key):
                log = os.path.join(self.dir, key + "-dlclose.log")
                if os.path.exists(os.path.join(self.dir, "started")):
                    os.unlink(os.path.join(self.dir, "started"))
                process = self.start(key, where, LD_PRELOAD=self.dlclose_probe,
                                     QNZ_TEST_DLCLOSE_LOG=log)
                self.assertEqual(self.finish(process), b"")
                pid = self.reported("started")["pid"]
                with open(log) as f:
                    closed = [line.split() for line in f]
                self.assertEqual(closed, [
                    [str(pid), splash.TCL_LIBRARY_NAME, "unloaded", "1", python],
                    [str(pid), splash.TK_LIBRARY_NAME, "unloaded", "1", python]])

    def test_onedir_splash_stays_until_interpreter_finalisation(self):
        # (build, directory beside the executable that holds the files)
        for key, contents in (("onedir", "_internal"), ("onedir-contents", "lib")):
            with self.subTest(key):
                for name in ("started", "atexit", "release-exit"):
                    if os.path.exists(os.path.join(self.dir, name)):
                        os.unlink(os.path.join(self.dir, name))
                home = os.path.realpath(os.path.join(os.path.dirname(self.executable(key)),
                                                     contents))
                process = self.start(key, "self", "--hold-at-exit")
                state = self.reported("started")
                self.assertEqual(state["start"]["tk"],
                                 [os.path.join(home, splash.TK_LIBRARY_NAME)], state)
                self.assertGreaterEqual(state["start"]["threads"], 2)
                at_exit = self.reported("atexit")
                self.assertEqual(at_exit["tk"], state["start"]["tk"], at_exit)
                self.assertGreaterEqual(at_exit["threads"], 2)
                wait_until(splash_windows, "the splash window during finalisation")
                self.release("release-exit")
                self.assertEqual(self.finish(process), b"")
                wait_until(lambda: not splash_windows(), "the splash window to go")

if __name__ == "__main__":
    unittest.main()
