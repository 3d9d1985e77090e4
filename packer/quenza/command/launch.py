"""What the ``quenza`` command does before the packer runs: code objects
belong to one Python version, so ``build`` runs the packer under the
interpreter it packages (--python, or the build file's ``python``, default
the virtual environment's interpreter when this runs in one, else python3),
re-executing itself there when that is not the interpreter running this.
The build file is read here, in the command's own Python, and handed on,
so that an interpreter without tomllib can be packaged."""

import os
import re
import shutil
import subprocess
import sys
from typing import List, Optional, Tuple

from quenza import PACKER_DIR, SUPPORTED_VERSIONS, QuenzaError
from quenza.command import settings

# Prints the implementation and version of an interpreter; kept to syntax
# that every Python parses, so that anything else fails to say CPython.
PROBE = ("import platform, sys; sys.stdout.write('%s %d.%d\\n' % ("
         "platform.python_implementation(), sys.version_info[0], "
         "sys.version_info[1]))")


def default_python() -> str:
    """The interpreter packaged when none is named: in a virtual
    environment its own, whose search path holds what was installed
    there (a python3 on PATH may well be the base installation's), else
    python3."""
    if sys.prefix != getattr(sys, "base_prefix", sys.prefix):
        return sys.executable
    return "python3"


def requested_python(argv: List[str],
                     loaded: Optional[Tuple[str, settings.Table]]) -> str:
    """The --python value of a build command line, else the build file's
    (``loaded``: (path, table) or None), else default_python()."""
    python = None
    for number, arg in enumerate(argv[1:], 1):
        if arg == "--":
            break
        if arg == "--python" and number + 1 < len(argv):
            python = argv[number + 1]
        elif arg.startswith("--python="):
            python = arg[len("--python="):]
    if python is None and loaded is not None:
        apps = settings.applications(*loaded)
        settings.check_build_wide(loaded[0], apps)
        python = apps[0].get("python")
    return python or default_python()


def has_script(argv: List[str]) -> bool:
    from quenza.command.cli import build_parser
    return bool(build_parser().parse_args(argv).scripts)


def check_cpython(python: str, found: str) -> None:
    """QuenzaError unless ``found`` runs and says it is a CPython."""
    try:
        done = subprocess.run([found, "-c", PROBE], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=60,
                              universal_newlines=True)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise QuenzaError("--python %s (%s) does not run: %s"
                          % (python, found, getattr(e, "strerror", e)))
    words = done.stdout.split()
    if done.returncode != 0 or len(words) != 2 or \
            not re.fullmatch(r"[0-9]+\.[0-9]+", words[1]):
        # What a program that is no Python says to the probe is about
        # the probe's text, not something the user wrote: it is not quoted.
        raise QuenzaError("--python %s (%s) is not a Python interpreter: "
                          "it did not run a line of Python (exit status "
                          "%d); name a CPython 3.8 to 3.15 such as "
                          "/usr/bin/python3.11" % (python, found,
                                                   done.returncode))
    if words[0] != "CPython":
        raise QuenzaError("--python %s (%s) is %s %s, not CPython: name a "
                          "CPython 3.8 to 3.15 such as /usr/bin/python3.11"
                          % (python, found, words[0], words[1]))
    version = tuple(int(n) for n in words[1].split("."))
    if version not in SUPPORTED_VERSIONS:
        raise QuenzaError("--python %s (%s) is Python %s, which is not "
                          "supported: use Python 3.8 to 3.15"
                          % (python, found, words[1]))


def console_main() -> int:
    """The ``quenza`` command that pip installs, and ``python -m quenza``."""
    # What Python put first on sys.path for the command itself (pip's
    # script directory, or the working directory of -m) is not on the path
    # of ``python SCRIPT``, which the application's modules are looked up
    # in; the package is imported already.
    if sys.path and not (sys.flags.isolated or
                         getattr(sys.flags, "safe_path", False)):
        del sys.path[0]
    return main(sys.argv[1:], PACKER_DIR)


def main(argv: List[str], packer_dir: str) -> int:
    """Runs the packer for ``argv``; returns an exit status, or does not
    return when it re-executes under another interpreter."""
    try:
        if argv[:1] == ["build"]:
            _reexec_if_needed(argv, packer_dir)
    except QuenzaError as e:
        sys.stderr.write("quenza: error: %s\n" % e)
        return 2
    except KeyboardInterrupt:
        sys.stderr.write("quenza: interrupted; nothing was left behind\n")
        return 130
    from quenza.command.cli import main as cli_main
    return cli_main(argv)


def entry_script(packer_dir: str) -> str:
    """The file another interpreter runs the packer from: quenza_main.py of
    a checkout or of PREFIX/lib/quenza/packer, else the package's
    __main__.py where pip installed it."""
    beside = os.path.join(packer_dir, "quenza_main.py")
    if os.path.isfile(beside):
        return beside
    return os.path.join(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__))), "__main__.py")


def _reexec_if_needed(argv: List[str], packer_dir: str) -> None:
    loaded = None
    if not has_script(argv):
        path = settings.find_build_file()
        if path is not None:
            try:
                loaded = (path, settings.read_build_file(path))
            except QuenzaError:
                if sys.version_info >= (3, 11):
                    raise
                # Perhaps the interpreter being packaged can read it.
    python = requested_python(argv, loaded)
    found = shutil.which(python)
    if found is None:
        raise QuenzaError("Python interpreter not found: %s" % python)
    # Paths compared as written: a virtual environment's python is a
    # link to the base interpreter but has a search path of its own.
    if os.path.abspath(found) == os.path.abspath(sys.executable):
        if loaded is not None:
            settings.hand_on(loaded[0], loaded[1], os.environ)
        return
    check_cpython(python, found)
    if loaded is not None:
        settings.hand_on(loaded[0], loaded[1], os.environ)
    entry = entry_script(packer_dir)
    try:
        os.execv(found, [python, entry] + argv)
    except OSError as e:
        raise QuenzaError("cannot run %s: %s" % (found, e.strerror))
