"""What the Python benchmarks share: finding the interpreters, timing
commands interleaved (one round runs every command once, in turn, so a
drifting machine moves all of them alike) and ratios to a baseline taken
round by round, reported as min / median / max."""

import contextlib
import glob
import io
import os
import statistics
import subprocess
import sys
import time

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
QUENZA = os.path.join(SOURCE_DIR, "quenza")
VERSIONS = ("3.8", "3.9", "3.10", "3.11", "3.12")


def pyenv_root():
    try:
        found = subprocess.run(["pyenv", "root"], capture_output=True,
                               text=True, timeout=30).stdout.strip()
    except OSError:
        found = ""
    return found or os.path.expanduser("~/.pyenv")


def interpreters(versions=VERSIONS):
    """The newest pyenv interpreter of each version that is installed."""
    found = []
    for version in versions:
        paths = sorted(glob.glob(os.path.join(
            pyenv_root(), "versions", version + ".*", "bin",
            "python" + version)))
        if paths:
            found.append(paths[-1])
    return found or [sys.executable]


def default_bootloader():
    for directory in ("release", "h8"):
        path = os.path.join(SOURCE_DIR, "build", directory, "quenza-boot")
        if os.access(path, os.X_OK):
            return path
    return None


def skip_reason(python, bootloader):
    """Why a benchmark that packs with ``python`` and ``bootloader``
    cannot run on this machine, or None."""
    if not os.access(python, os.X_OK):
        return "%s is not installed" % python
    if not bootloader:
        return "no built quenza-boot (build/release)"
    return None


def spawn(argv, env=None, stdout_path=os.devnull, cwd=None):
    """Runs once; (seconds, exit status)."""
    with open(stdout_path, "wb") as out:
        started = time.perf_counter()
        done = subprocess.run(argv, env=env, stdout=out,
                              stderr=subprocess.DEVNULL,
                              stdin=subprocess.DEVNULL, cwd=cwd)
        return time.perf_counter() - started, done.returncode


def interleaved(commands, rounds, warmup=1, before=None):
    """{name: [seconds per counted round]} for {name: callable returning
    seconds}, every round running each in turn; ``before(name)`` runs
    untimed ahead of each call."""
    times = {name: [] for name in commands}
    for number in range(warmup + rounds):
        for name, command in commands.items():
            if before:
                before(name)
            seconds = command()
            if number >= warmup:
                times[name].append(seconds)
    return times


def spread(values):
    return min(values), statistics.median(values), max(values)


def ratios(times, baseline):
    """{name: (min, median, max) of the round-by-round ratio to
    ``baseline``}."""
    base = times[baseline]
    return {name: spread([v / b for v, b in zip(values, base)])
            for name, values in times.items()}


def format_row(name, values, ratio, target=None):
    low, middle, high = spread(values)
    text = "  %-26s %8.2f ms (%.2f-%.2f)  ratio %.2f (%.2f-%.2f)" % (
        name, middle * 1000, low * 1000, high * 1000, ratio[1], ratio[0],
        ratio[2])
    if target is not None:
        text += "  target <= %.2f: %s" % (
            target, "met" if ratio[1] <= target else "MISSED")
    return text


def add_smoke_option(parser):
    parser.add_argument("--smoke", action="store_true",
                        help="run once with tiny sizes and print no figures: "
                             "what the tests do, so that the benchmark keeps "
                             "working")


@contextlib.contextmanager
def figures_unless(smoke, name):
    """Around a benchmark's run: with ``smoke``, what it prints is held
    back (figures from one tiny round mean nothing) and shown only when it
    fails; a line says it ran."""
    if not smoke:
        yield
        return
    held = io.StringIO()
    try:
        with contextlib.redirect_stdout(held):
            yield
    except BaseException:
        sys.stderr.write(held.getvalue())
        raise
    print("%s: ran once with tiny sizes" % name)
