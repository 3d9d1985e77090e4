"""What the ``quenza`` command does before the packer runs: code objects
belong to one Python version, so ``build`` runs the packer under the
interpreter it packages (--python, or the build file's ``python``, default
the virtual environment's interpreter when this runs in one, else python3),
re-executing itself there when that is not the interpreter running this.
The build file is read here, in the command's own Python, and handed on,
so that an interpreter without tomllib can be packaged."""

import os
import shutil
import sys
from typing import List

from quenza import PACKER_DIR, QuenzaError
from quenza.command import settings
from quenza.command.interpreter_choice import check_cpython, requested_python


def has_script(argv: List[str]) -> bool:
    from quenza.command.cli import build_parser
    return bool(build_parser().parse_args(argv).scripts)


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
