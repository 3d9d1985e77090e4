"""Writing an executable: the bootloader followed by the archive, or, side
loaded, followed by the side-load signature with the archive beside it.
Both writers end here."""

import os

from quenza import QuenzaError
from quenza.format import archive, names


def compressed_entries(entries, options):
    """The archive entries, with --compress applied to the bootstrap module
    and the script (the PYZ stays stored: it is read in place at run time)."""
    if options.compress:
        for e in entries:
            if e.type_code in (names.TYPE_MODULE, names.TYPE_SCRIPT):
                e.compress_level = options.compress
    return entries


def write_executable(path, bootloader, entries, bundle, side_load=False,
                     digests=True, written=lambda count: None):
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
