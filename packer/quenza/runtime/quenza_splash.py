"""Control of the splash screen from inside a packaged application.

    import quenza_splash
    quenza_splash.update_text("Loading models...")
    ...
    quenza_splash.close()          # once the application's own window is up

Every packaged application carries this module. Where there is no splash
screen (built without --splash, no display, or run unpacked during
development with this file on the path) is_alive() is false and the other
calls do nothing, so the same code runs everywhere.

The bootloader hands the application one end of a private socket pair
(sys._QNZ_SPLASH_FD names its descriptor); nothing else can open it and
programs the application starts do not inherit it. Each message is one kind
byte, a 4-byte big-endian length and that many bytes: b"T" with a UTF-8
status text, b"C" with nothing (close). The bootloader never writes; it
shuts its end down once the splash screen has gone, which is how is_alive()
and close() learn of it.

No call waits for the splash screen for long: a send gives up after
SEND_TIMEOUT seconds (the channel is then dropped), close() waits at most
CLOSE_TIMEOUT seconds for the screen to go.
"""

import sys
import time

try:
    import _thread
except ImportError:  # a Python built without threads
    _thread = None

__all__ = ["is_alive", "update_text", "close"]

# Longer texts are cut to this many bytes of UTF-8, at a character boundary.
TEXT_LIMIT = 1024
SEND_TIMEOUT = 0.5
CLOSE_TIMEOUT = 2.0

_TEXT = b"T"
_CLOSE = b"C"


class _Channel:
    """The application's end of the splash channel, or none. Built on the
    interpreter's own modules and _socket alone (the packer adds _socket to
    applications with a splash screen): an application without one carries
    nothing more for it."""

    def __init__(self):
        self.socket = None
        self.lock = _thread.allocate_lock() if _thread else None
        fd = _descriptor()
        if fd is None:
            return
        try:
            import posix
            import _socket
            # Already close-on-exec from the bootloader; made sure here too.
            posix.set_inheritable(fd, False)
            channel = _socket.socket(_socket.AF_UNIX, _socket.SOCK_STREAM, 0, fd)
        except (ImportError, OSError, ValueError, TypeError):
            return
        self.flags = _socket.MSG_NOSIGNAL
        self.peek = _socket.MSG_PEEK
        self.timeout_error = _socket.timeout
        self.socket = channel

    def peer_gone(self, timeout=0.0):
        """True when the bootloader has shut its end down, waiting up to
        timeout seconds for it. It never sends anything, so a readable end
        means the end of the stream."""
        try:
            self.socket.settimeout(max(0.0, timeout))
            return self.socket.recv(1, self.peek) == b""
        except (BlockingIOError, InterruptedError, self.timeout_error):
            return False
        except OSError:
            return True

    def send(self, message):
        """Sends one whole message; drops the channel when that fails or
        takes longer than SEND_TIMEOUT (a message sent in part would leave
        the stream out of step)."""
        try:
            self.socket.settimeout(SEND_TIMEOUT)
            self.socket.sendall(message, self.flags)
            return True
        except OSError:
            self.drop()
            return False

    def wait_until_gone(self, timeout):
        deadline = time.monotonic() + timeout
        while not self.peer_gone(deadline - time.monotonic()):
            if time.monotonic() >= deadline:
                return

    def drop(self):
        if self.socket is not None:
            try:
                self.socket.close()
            except OSError:
                pass
        self.socket = None


def _descriptor():
    """The channel's descriptor that the bootloader handed over, taken only
    once per process, or None."""
    text = sys.__dict__.pop("_QNZ_SPLASH_FD", None)
    if not isinstance(text, str) or not text.isdigit():
        return None
    return int(text)


def _message(kind, payload=b""):
    return kind + len(payload).to_bytes(4, "big") + payload


def _encode_text(text):
    """UTF-8 of text as the splash screen takes it: no NUL (a Tcl string
    ends there), unencodable characters replaced, at most TEXT_LIMIT bytes."""
    data = str(text).replace("\0", "\ufffd").encode("utf-8", "replace")
    if len(data) > TEXT_LIMIT:
        data = data[:TEXT_LIMIT].decode("utf-8", "ignore").encode("utf-8")
    return data


class _Held:
    """The channel's lock, when there is one."""

    def __enter__(self):
        if _state.lock is not None:
            _state.lock.acquire()

    def __exit__(self, *exc_info):
        if _state.lock is not None:
            _state.lock.release()


# Kept across importlib.reload: a second socket object on the same
# descriptor would close it when the first one is collected.
try:
    _state
except NameError:
    _state = _Channel()


def is_alive():
    """True while the splash screen shows and this application may still
    change it; False once it has closed (by close(), its own script, a lost
    display) or when there is none. Never blocks."""
    with _Held():
        if _state.socket is None:
            return False
        if _state.peer_gone():
            _state.drop()
            return False
        return True


def update_text(text):
    """Shows text (any object, turned into a string) as the splash screen's
    status text, as the unpacking does; a text longer than TEXT_LIMIT bytes
    of UTF-8 is cut. Does nothing without a splash screen."""
    with _Held():
        if _state.socket is not None:
            _state.send(_message(_TEXT, _encode_text(text)))


def close():
    """Closes the splash screen and waits (at most CLOSE_TIMEOUT seconds)
    until its window has gone. Later calls do nothing."""
    with _Held():
        if _state.socket is None:
            return
        if _state.send(_message(_CLOSE)):
            _state.wait_until_gone(CLOSE_TIMEOUT)
        _state.drop()
