"""Writing an executable: the bootloader followed by the archive, or, side
loaded, followed by the side-load signature with the archive beside it.
Both writers end here."""

import os
from typing import List, Sequence, Tuple

from quenza import QuenzaError
from quenza.format import archive, names
from quenza.options.build_options import BuildOptions
from quenza.output.bundle import Bundle


def output_names(options: BuildOptions) -> Tuple[str, str]:
    """The executable's name and the bootloader's path that ``options``
    give, once check_options has filled in the name and the build has
    checked the bootloader."""
    if options.name is None:
        raise QuenzaError("no name given for the executable")
    if options.bootloader is None:
        raise QuenzaError("no bootloader given")
    return options.name, options.bootloader


def compressed_entries(entries: List[archive.Entry], options: BuildOptions
                       ) -> List[archive.Entry]:
    """The archive entries, with --compress applied to the bootstrap module
    and the script (the PYZ stays stored: it is read in place at run time)."""
    if options.compress:
        for e in entries:
            if e.type_code in (names.TYPE_MODULE, names.TYPE_SCRIPT):
                e.compress_level = options.compress
    return entries


def write_executable(path: str, bootloader: str,
                     entries: Sequence[archive.Entry], bundle: Bundle,
                     side_load: bool = False, digests: bool = True,
                     written: archive.Written = lambda count: None) -> None:
    """Writes bootloader + archive to ``path`` (mode 0755), or, with
    ``side_load``, the bootloader and the side-load signature to ``path``
    and the archive alone to ``path``.pkg. ``digests`` records the digest
    entry; ``written`` is told the size of each block written."""
    try:
        with open(bootloader, "rb") as f:
            boot = f.read()
    except OSError as e:
        raise QuenzaError("cannot read bootloader %s: %s"
                          % (bootloader, e.strerror))
    temp, temp_pkg = path + ".tmp", path + ".pkg.tmp"
    try:
        with open(temp, "wb") as out:
            out.write(boot)
            if side_load:
                out.write(archive.SIDE_LOAD_SIGNATURE)
            else:
                archive.write_archive(out, entries, bundle.python_version,
                                      bundle.python_library, digests,
                                      written)
        os.chmod(temp, 0o755)
        if side_load:
            with open(temp_pkg, "wb") as out:
                archive.write_archive(out, entries, bundle.python_version,
                                      bundle.python_library, digests,
                                      written)
            os.replace(temp_pkg, path + ".pkg")
        os.replace(temp, path)
    except BaseException:
        for leftover in (temp, temp_pkg):
            if os.path.exists(leftover):
                os.unlink(leftover)
        raise
