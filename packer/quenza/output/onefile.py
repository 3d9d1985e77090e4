"""The one-file layout: DIR/NAME, one executable whose archive carries every
file of the bundle as 'b' and 'x' entries, unpacked by the bootloader at
each start; a file that another application of the same build carries is a
'd' entry that names it there."""

import os
import tempfile
from typing import List, Optional, Tuple

from quenza import QuenzaError
from quenza.format import archive, names
from quenza.base import progress
from quenza.options.build_options import BuildOptions
from quenza.output.bundle import Bundle, BundleFile, Provider
from quenza.output.executable import (compressed_entries, output_names,
                                      write_executable)
from quenza.output.strip import strip_all


def write_onefile(bundle: Bundle, options: BuildOptions,
                  reporter: Optional[progress.Reporter] = None) -> str:
    """Writes DIR/NAME with ``options.bootloader``; returns its path."""
    shown = reporter or progress.silent()
    name, bootloader = output_names(options)
    target = os.path.join(options.distpath, name)
    if os.path.isdir(target):
        raise QuenzaError("%s is a directory (an earlier --onedir build?); "
                          "remove it or choose another --name" % target)
    for bf in bundle.files:  # refused before anything is written
        if bf.source is not None:
            archive.check_source_size(archive.Entry(bf.dest, "x",
                                                    source=bf.source))
    os.makedirs(options.distpath, exist_ok=True)
    shown.phase("compressing and writing %s" % target)
    total = [0]

    def written(count: int) -> None:
        total[0] += count
        shown.count(total[0], unit="bytes")

    with tempfile.TemporaryDirectory(dir=options.distpath,
                                     prefix=".quenza-") as scratch:
        entries = _file_entries(bundle, options, scratch, target)
        entries += compressed_entries(list(bundle.entries), options)
        write_executable(target, bootloader, entries, bundle,
                         options.side_load, options.digests, written)
    return target


def dependency_name(provider: Provider, dest: str, target: str) -> str:
    """The name of the 'd' entry by which the executable ``target`` takes
    file ``dest`` from ``provider``: the path of the provider's executable
    relative to the directory of ``target``, a colon and the file name."""
    here = os.path.dirname(os.path.abspath(target))
    return "%s:%s" % (os.path.relpath(os.path.abspath(provider.executable),
                                      here), dest)


def _file_entries(bundle: Bundle, options: BuildOptions, scratch: str,
                  target: str) -> List[archive.Entry]:
    """The bundle's files as 'b'/'x'/'d' entries; stripped copies go to
    ``scratch``."""
    entries: List[archive.Entry] = []
    stripped: List[Tuple[str, str]] = []
    for number, bf in enumerate(bundle.files):
        if bf.shared_from is not None:
            entries.append(archive.Entry(
                dependency_name(bf.shared_from, bf.dest, target),
                names.TYPE_DEPENDENCY))
            continue
        code = names.TYPE_BINARY if bf.binary else names.TYPE_DATA
        if bf.source is not None and bf.binary and options.strip:
            copy = os.path.join(scratch, "%d.so" % number)
            stripped.append((bf.source, copy))
            entry = archive.Entry(bf.dest, code, source=copy)
        else:
            entry = archive.Entry(bf.dest, code, data=bf.data,
                                  source=bf.source)
        entry.compress_level = _compress_level(bf, options)
        entries.append(entry)
    strip_all(stripped)
    return entries


def _compress_level(bf: BundleFile, options: BuildOptions) -> Optional[int]:
    """Default: shared libraries and base_library.zip stored (unpacking
    copies them at disk speed), other data deflated."""
    if options.compress is not None:
        return options.compress or None
    if bf.binary or bf.dest == names.BASE_LIBRARY_NAME:
        return None
    return 6
