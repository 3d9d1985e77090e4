"""What the command line asks for beyond the imports: the files of
--add-data and --add-binary, and the names and files of the options that
the collection takes (hidden imports, submodules, data, metadata,
excludes, run-time hooks)."""

import os
import stat
from typing import Iterable, List, Tuple

from quenza import QuenzaError
from quenza.base import walk
from quenza.collection import hooks
from quenza.options.build_options import (BuildOptions,
                                          interpreter_option_name)


def added_data(specs: Iterable[str],
               option: str = "--add-data") -> List[Tuple[str, str]]:
    """(source, dest) of every file that --add-data SRC[:DEST] names: a
    file, or a directory taken with everything in it, placed at DEST
    (default: SRC's own name) in the run directory."""
    files: List[Tuple[str, str]] = []
    for spec in specs:
        source, _, dest = spec.partition(":")
        if dest.startswith("/"):
            raise QuenzaError(
                "--add-data %s: DEST %s is absolute, but added files go "
                "under the directory the application runs from "
                "(sys._ZEBPASS): give a relative DEST such as %s"
                % (spec, dest, dest.strip("/") or "data"))
        dest = (dest or os.path.basename(os.path.normpath(source))).strip("/")
        parts = dest.split("/")
        if not dest or any(p in ("", ".", "..") for p in parts):
            raise QuenzaError("%s %s: DEST must be a relative path "
                              "without '.' or '..'" % (option, spec))
        try:
            mode = os.stat(source).st_mode
        except OSError as e:
            raise QuenzaError("%s %s: %s: %s"
                              % (option, spec, source, e.strerror))
        if stat.S_ISREG(mode) and interpreter_option_name(dest):
            raise QuenzaError("%s %s: the bootloader would read the "
                              "entry name %r as an interpreter option"
                              % (option, spec, dest))
        if stat.S_ISREG(mode):
            files.append((source, dest))
        elif stat.S_ISDIR(mode):
            files += [(path, dest + "/" + rel)
                      for path, rel in walk.files(source)]
        else:
            raise QuenzaError("%s %s: %s is %s, not a file or a directory"
                              % (option, spec, source, walk.kind_of(mode)))
    return files


def wanted(options: BuildOptions) -> hooks.Wanted:
    """What the command line asks for beyond the imports."""
    for path in options.runtime_hooks:
        if not os.path.isfile(path):
            raise QuenzaError("--runtime-hook %s: file not found" % path)
    return hooks.Wanted(
        hidden_imports=list(options.hidden_imports),
        submodules=[(p, None) for p in options.collect_submodules +
                    options.collect_all],
        data_packages=options.collect_data + options.collect_all,
        metadata=list(options.copy_metadata),
        excludes=list(options.exclude_modules),
        # A copy: Wanted's lists take tuples of any kind.
        binaries=list(added_data(options.add_binary, "--add-binary")),
        runtime_hooks=[os.path.abspath(p) for p in options.runtime_hooks],
        startup_warnings=warnings_at_startup(options.python_options))


def warnings_at_startup(python_options: Iterable[str]) -> bool:
    """True when the interpreter options make start-up import the warnings
    module (warning filters; development mode sets one)."""
    return any(o.startswith("W") or o == "X dev" for o in python_options)
