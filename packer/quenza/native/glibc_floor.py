"""The oldest glibc a built application runs on: the newest GLIBC_ symbol
version that any of its ELF files needs. Read from the files themselves
(the bootloader, the 'b' and 'x' entries of a one-file executable, the files
beside a onedir one), so it holds for executables of any packer version."""

import os
from typing import List, Optional, Tuple

from quenza.format import archive, names
from quenza.native import elf

CONTENTS_OPTION = names.OPTION_CONTENTS_DIRECTORY + " "


def _bootloader_path(info: archive.ArchiveInfo) -> str:
    """The file that holds the bootloader: the executable itself, or for a
    side-loaded archive NAME.pkg the executable NAME beside it."""
    if info.archive_start == 0 and info.path.endswith(".pkg"):
        return info.path[:-len(".pkg")]
    return info.path


def _run_directory(info: archive.ArchiveInfo) -> str:
    """Where a onedir executable's files lie (its contents directory)."""
    top = os.path.dirname(os.path.abspath(_bootloader_path(info)))
    for entry in info.toc:
        if entry.type_code == names.TYPE_OPTION and \
                entry.name.startswith(CONTENTS_OPTION):
            return os.path.join(top, entry.name[len(CONTENTS_OPTION):])
    return top


def _elf_files(info: archive.ArchiveInfo) -> List[Tuple[str, elf.ElfInfo]]:
    """(name, ElfInfo) of every ELF file of the application."""
    found: List[Tuple[str, elf.ElfInfo]] = []
    boot = elf.read_file(_bootloader_path(info))
    if boot is not None:
        found.append(("the bootloader", boot))
    files = [e for e in info.toc if e.type_code in (names.TYPE_BINARY,
                                                    names.TYPE_DATA)]
    for entry in files:
        data = archive.read_entry_data(info, entry)
        if elf.is_elf(data):
            _add(found, entry.name, data)
    if not files:
        top = _run_directory(info)
        for directory, dirs, files_here in os.walk(top):
            dirs.sort()
            for name in sorted(files_here):
                path = os.path.join(directory, name)
                if os.path.islink(path) or not os.path.isfile(path) or \
                        os.path.samefile(path, _bootloader_path(info)):
                    continue
                with open(path, "rb") as f:
                    if not elf.is_elf(f.read(4)):
                        continue
                    f.seek(0)
                    _add(found, os.path.relpath(path, top), f.read())
    return found


def _add(found: List[Tuple[str, elf.ElfInfo]], name: str,
         data: bytes) -> None:
    try:
        parsed = elf.parse(data)
    except ValueError:
        return
    if parsed is not None:
        found.append((name, parsed))


def glibc_floor(
        info: archive.ArchiveInfo
) -> Tuple[Optional[Tuple[int, ...]], Optional[str]]:
    """(version tuple, name of the file that needs it), or (None, None)."""
    best: Optional[Tuple[int, ...]] = None
    needed_by: Optional[str] = None
    for name, parsed in _elf_files(info):
        version = elf.newest_glibc(parsed)
        if version and (best is None or version > best):
            best, needed_by = version, name
    return best, needed_by


def describe(info: archive.ArchiveInfo) -> str:
    version, needed_by = glibc_floor(info)
    if version is None:
        return "glibc: no versioned glibc symbols needed\n"
    return "glibc: GLIBC_%s or newer (needed by %s)\n" % (
        ".".join(str(n) for n in version), needed_by)
