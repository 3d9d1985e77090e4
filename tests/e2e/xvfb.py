"""A private X server for the splash screen tests.

    with xvfb.display() as name:      # ":N", also in os.environ["DISPLAY"]
        ...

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


@contextlib.contextmanager
def display():
    """Starts Xvfb with a 1024x768x24 screen, yields its display name with
    DISPLAY set to it, and stops it afterwards."""
    require_tools("Xvfb")
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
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
                server.kill()
                raise XvfbError("Xvfb did not start: %s" % server.communicate()[1].decode(
                    errors="replace"))
            number += chunk
        name = ":" + number.decode().strip()
        os.environ["DISPLAY"] = name
        yield name
    finally:
        os.close(read_end)
        if saved is None:
            os.environ.pop("DISPLAY", None)
        else:
            os.environ["DISPLAY"] = saved
        if server.poll() is None:
            server.terminate()
            try:
                server.wait(timeout=30)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        if server.stderr:
            server.stderr.close()
