"""The application controls its splash screen through quenza_splash: real
packaged applications, the real bootloader, the real Tcl/Tk 8.6 and a
private Xvfb, in one-file and onedir mode, with the newest interpreter
(the module itself runs under every interpreter in
tests/packer/test_splash_module.py).

The splash script is the default one plus a trace that appends every status
text to the file QNZ_SPLASH_LOG, so that the test reads what the screen was
told to show; screenshots show the image while it is there, and the
application's own Tk window once the splash screen has gone.
"""

import json
import os
import re
import subprocess
import sys
import time
import unittest

import e2e_support as support
import test_splash as screen
import xvfb

sys.path.insert(0, os.path.join(support.SOURCE_DIR, "packer"))
from quenza.output import splash  # noqa: E402

WAIT_TIMEOUT = screen.WAIT_TIMEOUT
TEXTS = ["Loading models...", "Almost ready \u2713"]
APP_TITLE = "qnz-control-app"
APP_WIDTH, APP_HEIGHT = 160, 90
YELLOW = (255, 255, 0)
MALFORMED = b"SPLASH: malformed message from the application; splash channel closed.\n"

RECORDING_SCRIPT = splash.DEFAULT_SCRIPT + r'''
set splash_log [open $::env(QNZ_SPLASH_LOG) w]
fconfigure $splash_log -buffering line -encoding utf-8
proc splash_record {args} { puts $::splash_log $::status_text }
trace add variable status_text write splash_record
'''

# The packaged application; argv[1] is what it does:
#   control    show both texts, start a child process, close the splash screen,
#              then open its own Tk window until the test writes "release"
#   malformed  write the bytes of QNZ_TEST_BYTES (hex) on the channel itself
#   start      only report what it sees at its start
#   lost       once the test writes "display-gone", try every call
# Every step is reported to the test through a JSON file in QNZ_TEST_DIR.
APP = (support.TEST_APP_PROLOGUE + r'''
import subprocess
import quenza_splash

TEXTS = %(texts)r

def released(name):
    return os.path.exists(os.path.join(DIR, name))

def timed(call, *args):
    started = time.monotonic()
    call(*args)
    return time.monotonic() - started

mode = sys.argv[1]
channel = quenza_splash._state.socket
state = {"pid": os.getpid(), "alive": quenza_splash.is_alive(),
         "fd": channel.fileno() if channel is not None else None,
         "markers": sorted(k for k in os.environ if k.startswith("_QNZ_"))}

if mode == "start":
    report("started", state)

elif mode == "control":
    for text in TEXTS:
        quenza_splash.update_text(text)
    state["texts_seen"] = wait_for(lambda: logged()[-2:] == TEXTS)
    child = subprocess.Popen(["sleep", str(TIMEOUT)], close_fds=False)
    state["child"] = child.pid
    report("texts", state)
    wait_for(lambda: released("looked"))
    child.kill()
    child.wait()
    state["close_seconds"] = timed(quenza_splash.close)
    state["alive_after_close"] = quenza_splash.is_alive()
    quenza_splash.update_text("after close")
    import tkinter
    root = tkinter.Tk()
    root.title("%(title)s")
    root.geometry("%(width)dx%(height)d+40+40")
    root.configure(background="#ffff00")
    def poll():
        if released("release"):
            root.destroy()
        else:
            root.after(50, poll)
    root.after(50, poll)
    root.update()
    report("window", state)
    root.mainloop()

elif mode == "malformed":
    os.write(state["fd"], bytes.fromhex(os.environ["QNZ_TEST_BYTES"]))
    state["closed"] = wait_for(lambda: not quenza_splash.is_alive())
    quenza_splash.update_text("after malformed")
    report("malformed", state)
    wait_for(lambda: released("release"))

elif mode == "lost":
    report("started", state)
    wait_for(lambda: released("display-gone"))
    state["seconds"] = [timed(quenza_splash.update_text, "x"), timed(quenza_splash.close)]
    state["alive"] = quenza_splash.is_alive()
    report("after", state)
print("application ran")
''') % {"timeout": WAIT_TIMEOUT, "texts": TEXTS, "title": APP_TITLE,
        "width": APP_WIDTH, "height": APP_HEIGHT}


def app_windows():
    """(x, y) of every window the application's Tk shows under its title."""
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True,
                         timeout=WAIT_TIMEOUT).stdout
    found = []
    for line in out.splitlines():
        if '"%s"' % APP_TITLE not in line:
            continue
        match = re.search(r"\s(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)", line)
        if match and tuple(map(int, match.groups()[:2])) == (APP_WIDTH, APP_HEIGHT):
            found.append(tuple(map(int, match.groups()[2:])))
    return sorted(set(found))


def yellow_fraction(rgb, origin):
    """Fraction of the application window's pixels that show its yellow."""
    ox, oy = origin
    matched = 0
    for y in range(APP_HEIGHT):
        for x in range(APP_WIDTH):
            at = ((oy + y) * xvfb.SCREEN_WIDTH + ox + x) * 3
            if all(abs(a - b) <= 24 for a, b in zip(rgb[at:at + 3], YELLOW)):
                matched += 1
    return matched / (APP_WIDTH * APP_HEIGHT)


def socket_inodes(pid):
    """The socket inodes among the open descriptors of pid."""
    found = set()
    directory = "/proc/%d/fd" % pid
    for name in os.listdir(directory):
        try:
            target = os.readlink(os.path.join(directory, name))
        except OSError:
            continue
        if target.startswith("socket:"):
            found.add(target)
    return found


def newest_with_tkinter():
    """The newest interpreter here whose tkinter imports (the application
    opens a window of its own); skips the tests when none does."""
    found = sorted(support.interpreters(), reverse=True,
                   key=lambda i: (i.version, not i.label.startswith("debian")))
    for interpreter in found:
        done = subprocess.run([interpreter.executable, "-c", "import tkinter"],
                              capture_output=True, timeout=support.RUN_TIMEOUT)
        if done.returncode == 0:
            return interpreter.executable
    raise unittest.SkipTest("no interpreter here has tkinter (%s; Debian: python3-tk)"
                            % ", ".join(i.label for i in found))


class SplashControlTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        xvfb.require_tools("Xvfb", "import", "convert", "xwininfo")
        cls.work = support.scratch_dir("quenza-splash-control-")
        python = newest_with_tkinter()
        source = os.path.join(cls.work, "src")
        os.mkdir(source)
        image = os.path.join(source, "splash.png")
        with open(image, "wb") as f:
            f.write(screen.encode_png(screen.IMAGE_WIDTH, screen.IMAGE_HEIGHT,
                                      screen.image_pixel))
        script = os.path.join(source, "recording.tcl")
        with open(script, "w") as f:
            f.write(RECORDING_SCRIPT)
        app = os.path.join(source, "app.py")
        with open(app, "w") as f:
            f.write(APP)
        splash_args = ["--splash", image, "--splash-script", script]

        def job(name, mode="onefile", extra=splash_args):
            return dict(script=app, distpath=os.path.join(cls.work, "dist-" + name),
                        python=python, mode=mode, name="app", extra_args=list(extra),
                        hidden_imports=["tkinter", "_tkinter"])

        cls.builds = support.build_many({
            "onefile": job("onefile"),
            "onedir": job("onedir", mode="onedir"),
            "close-on-start": job("close-on-start",
                                  extra=splash_args + ["--splash-close-on-start"]),
            "no-splash": job("no-splash", extra=()),
        })
        cls.display_context = xvfb.display()
        cls.display = cls.display_context.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.display_context.__exit__(None, None, None)
        support.remove_tree(cls.work)

    def setUp(self):
        self.dir = os.path.join(self.work, "run-" + self.id().rsplit(".", 1)[-1])
        os.mkdir(self.dir)
        self.log = os.path.join(self.dir, "status.log")
        self.processes = []

    def tearDown(self):
        open(os.path.join(self.dir, "release"), "w").close()
        open(os.path.join(self.dir, "looked"), "w").close()
        for process in self.processes:
            if process.poll() is None:
                process.kill()
            process.communicate()

    def fresh(self, *names):
        for name in names:
            path = os.path.join(self.dir, name)
            if os.path.exists(path):
                os.unlink(path)

    def start(self, key, *args, **env):
        built = self.builds[key]
        if isinstance(built, Exception):
            raise AssertionError("build %s failed: %s" % (key, built))
        # Unpacked under the test's own directory: a run that tearDown has
        # to kill leaves its files there, not in /tmp.
        overrides = {"QNZ_TEST_DIR": self.dir, "DISPLAY": self.display,
                     "QNZ_SPLASH_LOG": self.log, "TMPDIR": self.dir}
        overrides.update(env)
        process = support.start_app([built] + list(args),
                                    env=support.clean_environment(**overrides))
        self.processes.append(process)
        return process

    reported = screen.SplashTest.reported
    finish = screen.SplashTest.finish
    wait_for_stderr = screen.SplashTest.wait_for_stderr
    wait_for_image = screen.SplashTest.wait_for_image
    keep_artefact = screen.SplashTest.keep_artefact

    def release(self, name="release"):
        open(os.path.join(self.dir, name), "w").close()

    def logged(self):
        with open(self.log, encoding="utf-8") as f:
            return f.read().splitlines()

    def test_application_updates_the_text_then_closes_the_splash_for_its_window(self):
        for key in ("onefile", "onedir"):
            with self.subTest(key):
                self.fresh("texts", "window", "looked", "release")
                process = self.start(key, "control")
                state = self.reported("texts")
                self.assertTrue(state["alive"], state)
                self.assertEqual(state["markers"], [])  # taken out before Python started
                self.assertTrue(state["texts_seen"], self.logged())
                shot = os.path.join(self.dir, key + "-texts.png")
                try:
                    self.wait_for_image(shot)
                finally:
                    self.keep_artefact(shot, "splash-control-%s-texts.png" % key)
                # The channel is the application's alone: the child it started
                # (without closing descriptors) holds none of its sockets.
                channel = os.readlink("/proc/%d/fd/%d" % (state["pid"], state["fd"]))
                self.assertTrue(channel.startswith("socket:"), channel)
                self.assertNotIn(channel, socket_inodes(state["child"]))
                self.release("looked")

                state = self.reported("window")
                self.assertFalse(state["alive_after_close"], state)
                self.assertLess(state["close_seconds"], WAIT_TIMEOUT)
                self.assertEqual(screen.splash_windows(), [])
                windows = screen.wait_until(app_windows, "the application's window")
                shot = os.path.join(self.dir, key + "-closed.png")
                rgb = screen.screenshot(shot)
                fraction = yellow_fraction(rgb, windows[0])
                print("%s: splash gone, %.4f of the application's window yellow at %s"
                      % (os.path.basename(shot), fraction, windows[0]), file=sys.stderr)
                self.keep_artefact(shot, "splash-control-%s-closed.png" % key)
                self.assertGreater(fraction, 0.9)
                self.assertEqual(self.logged()[-2:], TEXTS)  # "after close" never shown
                self.release()
                self.assertEqual(self.finish(process), b"")

    def test_close_on_start_and_no_splash_screen(self):
        # (build, is_alive() as the script starts, texts shown before it)
        for key, alive in (("close-on-start", False), ("no-splash", False),
                           ("onefile", True)):
            with self.subTest(key):
                self.fresh("started")
                if os.path.exists(self.log):
                    os.unlink(self.log)
                process = self.start(key, "start")
                state = self.reported("started")
                self.assertEqual(state["alive"], alive, state)
                if key == "close-on-start":
                    self.assertEqual(screen.splash_windows(), [])
                if key == "no-splash":
                    self.assertIsNone(state["fd"])
                self.assertEqual(self.finish(process), b"")

    def test_malformed_message_closes_the_channel_not_the_process(self):
        cases = {
            "unknown kind": b"X\0\0\0\0",
            "length past the maximum": b"T\xff\xff\xff\xff",
            "close with a payload": b"C\0\0\0\1x",
            "text not UTF-8": b"T\0\0\0\2\xc3\x28",
            "text with NUL": b"T\0\0\0\3a\0b",
        }
        for name, data in cases.items():
            with self.subTest(name):
                self.fresh("malformed", "release")
                process = self.start("onefile", "malformed", QNZ_TEST_BYTES=data.hex())
                state = self.reported("malformed")
                self.assertTrue(state["alive"] and state["closed"], state)
                # The splash screen stays until the end, as without the channel.
                screen.wait_until(screen.splash_windows, "the splash window")
                self.assertNotIn("after malformed", self.logged())
                self.release()
                # Said once, by the process that reads the channel: the parent.
                self.assertEqual(self.finish(process), b"[%d] %s" % (process.pid, MALFORMED))
                screen.wait_until(lambda: not screen.splash_windows(), "the splash window to go")

    def test_calls_return_after_the_x_server_is_lost(self):
        for key in ("onefile", "onedir"):
            with self.subTest(key):
                self.fresh("started", "after", "display-gone")
                with xvfb.server() as server:
                    process = self.start(key, "lost", DISPLAY=server.name)
                    state = self.reported("started")
                    self.assertTrue(state["alive"], state)
                    screen.wait_until(screen.splash_windows, "the splash window")
                    server.stop()
                    # Printed by the process that shows the splash screen: the
                    # one started, in both layouts (onedir restarts in place).
                    message = b"[%d] %s" % (process.pid, screen.DISPLAY_LOST)
                    err = self.wait_for_stderr(process, message)
                    self.release("display-gone")
                    after = self.reported("after")
                    err += self.finish(process)
                self.assertEqual(err, message)
                self.assertFalse(after["alive"], after)
                self.assertLess(max(after["seconds"]), WAIT_TIMEOUT)


if __name__ == "__main__":
    unittest.main()
