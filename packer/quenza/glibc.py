"""The newest glibc symbol version an ELF file needs, read from its
.gnu.version_r section: the oldest glibc a packed application runs on.

A minimal reader of 64-bit little-endian files through their section
headers, which `strip --strip-unneeded` keeps; files it cannot read count
as needing nothing."""

import re
import struct

SHT_GNU_VERNEED = 0x6ffffffe
_GLIBC = re.compile(r"GLIBC_(\d+)\.(\d+)(?:\.(\d+))?$")
# A loop bound for damaged files: no real file needs this many versions.
_MAX_RECORDS = 4096


def glibc_floor(data):
    """(2, 34) for a file whose newest needed version is GLIBC_2.34, or
    None (not ELF, no version needs, or unreadable)."""
    try:
        names = needed_versions(data)
    except (struct.error, ValueError, IndexError):
        return None
    versions = [tuple(int(g) for g in m.groups() if g is not None)
                for m in map(_GLIBC.match, names) if m]
    return max(versions) if versions else None


def needed_versions(data):
    """The version names (GLIBC_2.34, ...) in the file's version needs."""
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        return []
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize)
                for i in range(shnum)]
    names = []
    for section in sections:
        if section[1] == SHT_GNU_VERNEED:
            strings = sections[section[6]]
            names += _verneed(data, section[4], section[7], strings[4])
    return names


def _verneed(data, offset, count, strtab):
    names = []
    for _ in range(min(count, _MAX_RECORDS)):
        _, aux_count, _, aux, following = struct.unpack_from("<HHIII", data,
                                                             offset)
        at = offset + aux
        for _ in range(min(aux_count, _MAX_RECORDS)):
            _, _, _, name, aux_next = struct.unpack_from("<IHHII", data, at)
            end = data.index(b"\0", strtab + name)
            names.append(data[strtab + name:end].decode("ascii", "replace"))
            if not aux_next:
                break
            at += aux_next
        if not following:
            break
        offset += following
    return names
