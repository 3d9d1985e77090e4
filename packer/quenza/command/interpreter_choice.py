"""Which interpreter a command runs the application's code with: the
--python of its command line, else the build file's ``python``, else the
default (default_python); and the check that it is a CPython the packer
supports."""

import re
import subprocess
import sys
from typing import List, Optional, Tuple

from quenza import SUPPORTED_VERSIONS, QuenzaError
from quenza.command import settings

# Prints the implementation and version of an interpreter; kept to syntax
# that every Python parses, so that anything else fails to say CPython.
PROBE = ("import platform, sys; sys.stdout.write('%s %d.%d\\n' % ("
         "platform.python_implementation(), sys.version_info[0], "
         "sys.version_info[1]))")

# "3.8 to 3.15": the messages name the range SUPPORTED_VERSIONS holds.
SUPPORTED_RANGE = "%d.%d to %d.%d" % (SUPPORTED_VERSIONS[0] +
                                      SUPPORTED_VERSIONS[-1])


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
                          "%d); name a CPython %s such as "
                          "/usr/bin/python3.11" % (python, found,
                                                   done.returncode,
                                                   SUPPORTED_RANGE))
    if words[0] != "CPython":
        raise QuenzaError("--python %s (%s) is %s %s, not CPython: name a "
                          "CPython %s such as /usr/bin/python3.11"
                          % (python, found, words[0], words[1],
                             SUPPORTED_RANGE))
    version = tuple(int(n) for n in words[1].split("."))
    if version not in SUPPORTED_VERSIONS:
        raise QuenzaError("--python %s (%s) is Python %s, which is not "
                          "supported: use Python %s"
                          % (python, found, words[1], SUPPORTED_RANGE))
