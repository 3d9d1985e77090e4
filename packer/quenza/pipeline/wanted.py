"""What the command line asks for beyond the imports: the files of
--add-data and --add-binary, and the names and files of the options that
the collection takes (hidden imports, submodules, data, metadata,
excludes, run-time hooks)."""

import glob
import os
import re
import stat
from typing import Iterable, List, Optional, Tuple

from quenza import QuenzaError
from quenza.base import walk
from quenza.collection import hooks
from quenza.options.build_options import (BuildOptions,
                                          interpreter_option_name)


ADDED_DATA = "--add-data"
# A file name's suffix: a DEST ending in one was, before DEST named a
# directory, most likely the file's own new name.
_FILE_SUFFIX = re.compile(r"\.[A-Za-z0-9]{1,8}$")
_GLOB_CHARACTERS = "*?["


def added_data(specs: Iterable[str],
               warnings: Optional[List[str]] = None) -> List[Tuple[str, str]]:
    """(source, dest) of every file that --add-data SRC[:DEST] names. DEST
    is the directory, in the run directory, that SRC goes into ("." is
    the top, the default for a file or a glob): a file keeps its name
    there, a directory brings its content (default DEST: its own name),
    and a glob's matches go in as files and directories by their names.
    Earlier versions read a file's DEST as its new path; that form, with
    the file's own name last, still places it there (``warnings`` gets a
    note on the new form), and one that renamed the file is refused with
    what changed."""
    files: List[Tuple[str, str]] = []
    for spec in specs:
        source, colon, dest = spec.partition(":")
        if not colon:
            _check_separator(spec)
        parts = _dest_parts(spec, dest)
        if _is_glob(source):
            matches = sorted(glob.glob(source))
            if not matches:
                raise QuenzaError("%s %s: no file matches %s"
                                  % (ADDED_DATA, spec, source))
            for match in matches:
                files += _files_under(spec, match, parts + [_name(match)])
            continue
        mode = _mode(ADDED_DATA, spec, source)
        if stat.S_ISDIR(mode):
            files += _files_under(spec, source,
                                  parts if dest else [_name(source)])
            continue
        place = _earlier_file_place(spec, source, dest, parts, warnings)
        files += _files_under(spec, source, place or parts + [_name(source)])
    return files


def _check_separator(spec: str) -> None:
    for wrong in ("=", ";"):
        if wrong in spec and not os.path.lexists(spec):
            source, _, dest = spec.partition(wrong)
            raise QuenzaError(
                "%s %s: SRC and DEST are separated by a colon: write "
                "%s %s:%s (DEST is the directory SRC goes into, '.' the "
                "top)" % (ADDED_DATA, spec, ADDED_DATA, source, dest or "."))


def _dest_parts(spec: str, dest: str) -> List[str]:
    _refuse_absolute(ADDED_DATA, spec, dest, ".")
    parts = [p for p in dest.split("/") if p not in ("", ".")]
    if ".." in parts:
        raise QuenzaError("%s %s: DEST must stay inside the application's "
                          "directory: no '..'" % (ADDED_DATA, spec))
    return parts


def _refuse_absolute(option: str, spec: str, dest: str, top: str) -> None:
    """Fails for an absolute DEST, suggesting it made relative (``top``
    when nothing is left of it)."""
    if dest.startswith("/"):
        raise QuenzaError(
            "%s %s: DEST %s is absolute, but added files go under the "
            "directory the application runs from (sys._ZEBPASS): give a "
            "relative DEST such as %s"
            % (option, spec, dest, dest.strip("/") or top))


def _earlier_file_place(spec: str, source: str, dest: str, parts: List[str],
                        warnings: Optional[List[str]]) -> Optional[List[str]]:
    """Where a file SRC:DEST written for earlier versions goes (DEST its
    own path), or None for the directory DEST of today."""
    if not parts or dest.endswith("/"):
        return None
    name = _name(source)
    if parts[-1] == name:
        if warnings is not None:
            warnings.append(
                "%s %s: DEST is the directory the file goes into; placed "
                "at %s as before, write %s:%s" % (
                    ADDED_DATA, spec, "/".join(parts), source,
                    "/".join(parts[:-1]) or "."))
        return parts
    if _FILE_SUFFIX.search(parts[-1]):
        raise QuenzaError(
            "%s %s: DEST is now the directory the file goes into (it was "
            "the file's new path): this would place %s; to keep the name "
            "%s, copy the file under that name and add the copy; to mean "
            "the directory, write %s/"
            % (ADDED_DATA, spec, "/".join(parts + [name]), parts[-1],
               "/".join(parts)))
    return None


def _files_under(spec: str, source: str,
                 parts: List[str]) -> List[Tuple[str, str]]:
    """(source, dest) of the file ``source`` at ``parts``, or of every
    file under the directory ``source`` below ``parts``."""
    mode = _mode(ADDED_DATA, spec, source)
    dest = "/".join(parts)
    if stat.S_ISDIR(mode):
        prefix = dest + "/" if dest else ""
        return [(path, prefix + rel) for path, rel in walk.files(source)]
    _check_file(ADDED_DATA, spec, source, mode, dest)
    return [(source, dest)]


def _check_file(option: str, spec: str, source: str, mode: int,
                dest: str) -> None:
    if not stat.S_ISREG(mode):
        raise QuenzaError("%s %s: %s is %s, not a file or a directory"
                          % (option, spec, source, walk.kind_of(mode)))
    if interpreter_option_name(dest):
        raise QuenzaError("%s %s: the bootloader would read the entry name "
                          "%r as an interpreter option" % (option, spec, dest))


def _mode(option: str, spec: str, source: str) -> int:
    try:
        return os.stat(source).st_mode
    except OSError as e:
        raise QuenzaError("%s %s: %s: %s" % (option, spec, source, e.strerror))


def _is_glob(source: str) -> bool:
    return any(c in source for c in _GLOB_CHARACTERS) and \
        not os.path.lexists(source)


def _name(path: str) -> str:
    return os.path.basename(os.path.normpath(path))


def added_binaries(specs: Iterable[str]) -> List[Tuple[str, str]]:
    """(source, dest) of every file that --add-binary SRC[:DEST] names: a
    file, or a directory taken with everything in it, placed at DEST
    (default: SRC's own name) in the run directory."""
    option = "--add-binary"
    files: List[Tuple[str, str]] = []
    for spec in specs:
        source, _, dest = spec.partition(":")
        _refuse_absolute(option, spec, dest, "lib")
        dest = (dest or _name(source)).strip("/")
        parts = dest.split("/")
        if not dest or any(p in ("", ".", "..") for p in parts):
            raise QuenzaError("%s %s: DEST must be a relative path "
                              "without '.' or '..'" % (option, spec))
        mode = _mode(option, spec, source)
        if stat.S_ISDIR(mode):
            files += [(path, dest + "/" + rel)
                      for path, rel in walk.files(source)]
        else:
            _check_file(option, spec, source, mode, dest)
            files.append((source, dest))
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
        binaries=list(added_binaries(options.add_binary)),
        runtime_hooks=[os.path.abspath(p) for p in options.runtime_hooks],
        startup_warnings=warnings_at_startup(options.python_options))


def warnings_at_startup(python_options: Iterable[str]) -> bool:
    """True when the interpreter options make start-up import the warnings
    module (warning filters; development mode sets one)."""
    return any(o.startswith("W") or o == "X dev" for o in python_options)
