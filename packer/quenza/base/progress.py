"""What a build tells its user while it runs: the phase it is in, a
progress line for long steps, every file collected and why (verbose), the
warnings and a summary at the end.

On a terminal the progress line is rewritten in place with a carriage
return; anywhere else (a pipe, a log file) only whole lines are written, so
logs carry no control characters. Everything goes to standard error;
standard output stays free for the paths of what was built."""

import os
import sys
import time
from typing import Callable, Optional, TextIO

QUIET, NORMAL, VERBOSE = 0, 1, 2

# A progress line is redrawn at most this often: a terminal is slow to
# draw, and a 10,000-module build would otherwise spend its time there.
REDRAW_INTERVAL = 0.1


class Reporter:
    """Reports one build. ``verbosity`` is QUIET (warnings only), NORMAL
    (phases, progress and summary) or VERBOSE (also every file and why)."""

    def __init__(self, verbosity: int = NORMAL,
                 stream: Optional[TextIO] = None,
                 is_tty: Optional[bool] = None,
                 clock: Callable[[], float] = time.monotonic) -> None:
        self.verbosity = verbosity
        self.stream = stream if stream is not None else sys.stderr
        if is_tty is None:
            is_tty = _is_terminal(self.stream)
        self.is_tty = is_tty
        self.clock = clock
        self._phase = ""         # the step in progress
        self._live = ""          # the progress line now on the terminal
        # a newer progress line not drawn yet
        self._pending: Optional[str] = None
        self._drawn_at: Optional[float] = None

    def phase(self, text: str) -> None:
        """A new step of the build: one line; on a terminal the line then
        shows the step's progress."""
        if self.verbosity < NORMAL:
            return
        self.finish()
        self._phase = "quenza: %s" % text
        if self.is_tty:
            self._draw(self._phase)
        else:
            self._line(self._phase)

    def count(self, done: int, total: Optional[int] = None,
              unit: str = "") -> None:
        """Progress of the current step, on a terminal only: ``done`` of
        ``total`` (or of an unknown total) things, or bytes."""
        if self.verbosity < NORMAL or not self.is_tty:
            return
        if unit == "bytes":
            shown = format_size(done) + \
                ("" if total is None else " of " + format_size(total))
        else:
            shown = "%d" % done + ("" if total is None else "/%d" % total)
        self._pending = "%s: %s" % (self._phase, shown)
        now = self.clock()
        if self._drawn_at is None or now - self._drawn_at >= REDRAW_INTERVAL:
            self._drawn_at = now
            self._draw(self._pending)

    def item(self, name: str, why: str) -> None:
        """One file collected (verbose only)."""
        if self.verbosity >= VERBOSE:
            self._line("  %s  (%s)" % (name, why))

    def warning(self, text: str) -> None:
        self._line("quenza: warning: %s" % text)

    def summary(self, text: str) -> None:
        if self.verbosity >= NORMAL:
            self._line("quenza: %s" % text)

    def finish(self) -> None:
        """Ends a progress line left on the terminal, showing its last
        state."""
        if self._pending is not None and self._pending != self._live:
            self._draw(self._pending)
        self._pending = self._drawn_at = None
        if self._live:
            self.stream.write("\n")
            self.stream.flush()
            self._live = ""

    def _draw(self, text: str) -> None:
        padding = " " * max(0, len(self._live) - len(text))
        self.stream.write("\r" + text + padding)
        self.stream.flush()
        self._live = text

    def _line(self, text: str) -> None:
        if self._live:
            # The finished progress line stays, as a record of the step.
            self.finish()
        self.stream.write(text + "\n")
        self.stream.flush()


def _is_terminal(stream: TextIO) -> bool:
    try:
        return os.isatty(stream.fileno())
    except (AttributeError, OSError, ValueError):
        return False


def plural(count: int, word: str) -> str:
    """"1 library", "2 libraries", "3 modules"."""
    if count == 1:
        return "1 " + word
    if word.endswith("y"):
        return "%d %sies" % (count, word[:-1])
    return "%d %ss" % (count, word)


def format_size(size: int) -> str:
    """1536 -> "1.5 KiB"."""
    value = float(size)
    for unit in ("bytes", "KiB", "MiB"):
        if value < 1024 or unit == "MiB":
            break
        value /= 1024
    if unit == "bytes":
        return "%d bytes" % size
    return "%.1f %s" % (value, unit)


def silent() -> Reporter:
    """The reporter of a library call: warnings only, as before there was
    a reporter."""
    return Reporter(QUIET)
