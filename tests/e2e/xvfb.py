"""A private X server for the splash screen tests.

    with xvfb.display() as name:      # ":N", also in os.environ["DISPLAY"]
        ...

    with xvfb.server() as server:     # the same, for a test that stops it early
        ...server.name...
        server.stop()                 # every client's connection breaks

Xvfb picks a free display number itself (-displayfd), so tests that run in
parallel never share a server. A missing Xvfb is an error, not a reason to
skip: the splash screen tests must run wherever the project is tested.
"""

import contextlib
import os
import select
import shutil
import subprocess

SCREEN_WIDTH = 1024
SCREEN_HEIGHT = 768
START_TIMEOUT = 60


class XvfbError(Exception):
    pass


def require_tools(*names):
    """Fails with the Debian package to install when a tool is missing."""
    packages = {"Xvfb": "xvfb", "import": "imagemagick", "convert": "imagemagick",
                "xwininfo": "x11-utils"}
    missing = [n for n in names if shutil.which(n) is None]
    if missing:
        raise XvfbError("missing %s: install %s (scripts/setup.sh does)" % (
            ", ".join(missing), " ".join(sorted({packages.get(n, n) for n in missing}))))


class Server:
    """A running Xvfb: ``name`` is its display, ``stop()`` ends it at once."""

    def __init__(self, process, name):
        self.process = process
        self.name = name

    def stop(self):
        """Terminates the server (it removes its own socket and lock) and
        waits until it has gone."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


@contextlib.contextmanager
def display():
    """Starts Xvfb with a 1024x768x24 screen, yields its display name with
    DISPLAY set to it, and stops it afterwards."""
    with server() as started:
        yield started.name


@contextlib.contextmanager
def server():
    """Like display(), but yields the Server."""
    require_tools("Xvfb")
    read_end, write_end = os.pipe()
    process = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0",
         "%dx%dx24" % (SCREEN_WIDTH, SCREEN_HEIGHT), "-nolisten", "tcp", "-noreset"],
        pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE)
    os.close(write_end)
    saved = os.environ.get("DISPLAY")
    try:
        number = b""
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], START_TIMEOUT)
            chunk = os.read(read_end, 64) if ready else b""
            if not chunk:
                process.kill()
                raise XvfbError("Xvfb did not start: %s" % process.communicate()[1].decode(
                    errors="replace"))
            number += chunk
        name = ":" + number.decode().strip()
        os.environ["DISPLAY"] = name
        yield Server(process, name)
    finally:
        os.close(read_end)
        if saved is None:
            os.environ.pop("DISPLAY", None)
        else:
            os.environ["DISPLAY"] = saved
        Server(process, None).stop()
        if process.stderr:
            process.stderr.close()
