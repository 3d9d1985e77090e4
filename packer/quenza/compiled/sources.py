"""Which modules are shipped with their source text, so that tracebacks,
warnings and inspect show their lines: by default the application's own
(the script and the modules in its directory tree), with --include-source
all every module, with --no-source none."""

import importlib.util
import os
import site
import sys
import sysconfig
from typing import Dict, Iterable, Optional, Set

from quenza import QuenzaError
from quenza.collection.collect import PythonModule

OWN, ALL, NONE = "own", "all", "none"
CHOICES = (OWN, ALL, NONE)


def read_source(path: str) -> str:
    """The text of a source file as Python reads it: decoded by its coding
    declaration, with "\\n" line ends."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise QuenzaError("cannot read %s: %s" % (path, e.strerror))
    try:
        return importlib.util.decode_source(data)
    except (SyntaxError, UnicodeDecodeError, LookupError) as e:
        raise QuenzaError("cannot decode %s: %s" % (path, e))


def _library_dirs() -> Set[str]:
    """Where installed libraries live, which are not the application's own
    even when the script lies above them."""
    paths = sysconfig.get_paths()
    dirs: Set[Optional[str]] = {
        paths.get(k) for k in ("stdlib", "platstdlib", "purelib", "platlib")}
    try:
        dirs.update(site.getsitepackages())
    except AttributeError:  # a virtual environment's old site module
        pass
    dirs.update(p for p in sys.path if p.endswith(("site-packages",
                                                   "dist-packages")))
    return {os.path.realpath(d) + os.sep for d in dirs if d}


def is_own(path: str, script: str) -> bool:
    """True for a file in the script's directory tree that is not inside an
    installed library directory."""
    path = os.path.realpath(path)
    top = os.path.dirname(os.path.realpath(script)) + os.sep
    if not path.startswith(top):
        return False
    return not any(path.startswith(d) and len(d) > len(top)
                   for d in _library_dirs())


def module_sources(modules: Iterable[PythonModule], script: str,
                   which: str) -> Dict[str, str]:
    """{module name: source text} for the collected ``modules``
    (collect.PythonModule) that ``which`` selects."""
    if which == NONE:
        return {}
    return {m.name: read_source(m.source) for m in modules
            if which == ALL or is_own(m.source, script)}
