"""What the ``quenza`` command does before the packer runs: code objects
belong to one Python version, so ``build`` runs the packer under the
interpreter it packages (--python, or the build file's ``python``, default
python3), re-executing itself there when that is not the interpreter
running this. The build file is read here, in the command's own Python,
and handed on, so that an interpreter without tomllib can be packaged."""

import os
import shutil
import sys
from typing import List

from quenza import QuenzaError
from quenza.command import settings
from quenza.command.interpreter_choice import check_cpython, requested_python


def has_script(argv: List[str]) -> bool:
    from quenza.command.cli import build_parser
    return bool(build_parser().parse_args(argv).scripts)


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
    entry = os.path.join(packer_dir, "quenza_main.py")
    try:
        os.execv(found, [python, entry] + argv)
    except OSError as e:
        raise QuenzaError("cannot run %s: %s" % (found, e.strerror))
