"""The bundle: everything an application consists of, before it is written
out in either layout. Files go to the run directory (beside the executable,
or unpacked from its archive); entries are read by the bootloader from the
archive itself."""

import os
from dataclasses import dataclass, field
from typing import Dict, List, Optional

from quenza import QuenzaError
from quenza.collection import collect
from quenza.format import archive
from quenza.native import libraries


@dataclass
class BundleFile:
    """A file the application needs on disk, relative to its run directory.
    ``binary`` files (shared libraries, extension modules) get mode 0700
    when unpacked and are stripped of debug sections and unneeded symbols."""
    dest: str
    source: Optional[str] = None
    data: bytes = b""
    binary: bool = False
    why: str = ""                   # what made the build take it
    # Set when another application of the same build carries the file:
    # its executable's path and the directory its files are in.
    shared_from: Optional["Provider"] = None


@dataclass
class Provider:
    """An application of the same build whose copy of a file others use."""
    executable: str         # its final path (DIR/NAME or DIR/NAME/NAME)
    files_dir: str          # where its files lie on disk (onedir), or ""
    onedir: bool


@dataclass
class Bundle:
    """What the application consists of: files for the run directory and
    archive entries (options, bootstrap modules, PYZ, scripts, and whatever
    else the bootloader reads from the archive, such as a splash resource).
    The writers put the files first, then ``entries`` in their order."""
    python_version: int
    python_library: str
    files: List[BundleFile] = field(default_factory=list)
    entries: List[archive.Entry] = field(default_factory=list)
    collection: Optional[collect.Collection] = None  # what was found
    # What add_needed_libraries found: libraries.Resolution
    needed: Optional[libraries.Resolution] = None
    # The names the splash resource lists: in one-file mode its bootloader
    # stages them from its own archive, so they are never shared.
    splash_requirements: List[str] = field(default_factory=list)


def check_unique_files(bundle: Bundle) -> None:
    """Keeps one of the files of the bundle that would have the same path
    and are the same file (or the same generated data), such as a package's
    data that --add-data names again; binary if either is. QuenzaError,
    naming both sources, when they differ."""
    seen: Dict[str, BundleFile] = {}
    files: List[BundleFile] = []
    for bf in bundle.files:
        first = seen.get(bf.dest)
        if first is None:
            seen[bf.dest] = bf
            files.append(bf)
        elif _same_file(first, bf):
            first.binary = first.binary or bf.binary
        else:
            raise QuenzaError("two files would be %s: %s and %s"
                              % (bf.dest, _origin(first), _origin(bf)))
    bundle.files[:] = files


def _origin(bf: BundleFile) -> str:
    origin = bf.source or "generated data"
    return "%s (%s)" % (origin, bf.why) if bf.why else origin


def _same_file(one: BundleFile, other: BundleFile) -> bool:
    if one.source is None or other.source is None:
        return one.source is other.source and one.data == other.data
    try:
        return os.path.samefile(one.source, other.source)
    except OSError:
        return os.path.abspath(one.source) == os.path.abspath(other.source)
