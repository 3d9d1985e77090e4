"""The archive format the bootloader reads: entry data, then the table of
contents (TOC), then an 88-byte cookie, all integers big-endian.

This module is the one place that knows the byte layout; the writer used by
``quenza build`` and the reader used by ``quenza inspect`` both live here.
"""

import hashlib
import os
import shutil
import struct
import zlib
from dataclasses import dataclass
from typing import List, Optional

from . import QuenzaError

COOKIE_SIGNATURE = b"ZEB\x0c\x0b\x0a\x0b\x0e"
SIDE_LOAD_SIGNATURE = b"ZEB\x0d\x0b\x0a\x0b\x0e"

# magic, archive_length, toc_offset, toc_length, python_version, library name
COOKIE_FORMAT = ">8sIIII64s"
COOKIE_SIZE = struct.calcsize(COOKIE_FORMAT)
# entry_length, data_offset, data_length, uncompressed_length, flag, type code
ENTRY_FORMAT = ">IIIIBc"
ENTRY_HEADER_SIZE = struct.calcsize(ENTRY_FORMAT)
# Entry lengths are rounded up to this so that every TOC entry starts aligned.
ENTRY_ALIGNMENT = 16
MAX_LIBRARY_NAME = 63

# Files the bootloader unpacks into its extraction directory.
TYPE_BINARY = "b"       # mode 0700: shared libraries, extension modules
TYPE_DATA = "x"         # mode 0600
TYPE_ZIPFILE = "Z"      # mode 0600
TYPE_SYMLINK = "n"
TYPE_DEPENDENCY = "d"
TYPE_OPTION = "o"
TYPE_SCRIPT = "s"
TYPE_MODULE = "m"
TYPE_MODULE_ALT = "M"
TYPE_PYZ = "z"
TYPE_SPLASH = "l"
EXTRACTED_TYPES = frozenset("Zbxnd")

# The option asking the bootloader to reuse its extraction across runs; the
# writer appends the archive's digest as its value (ONEFILE_CACHE_DIGEST hex
# digits), which names the cache directory.
ONEFILE_CACHE_OPTION = "qnz-onefile-cache"
ONEFILE_CACHE_DIGEST = 32

assert COOKIE_SIZE == 88 and ENTRY_HEADER_SIZE == 18


@dataclass
class Entry:
    """One TOC entry to write: its payload comes from ``data`` or, for large
    files, from the file at ``source`` (streamed, never held in memory)."""
    name: str
    type_code: str
    data: bytes = b""
    source: Optional[str] = None
    compress_level: Optional[int] = None   # None: stored as is


@dataclass
class TocEntry:
    """One TOC entry as read back from an archive."""
    name: str
    type_code: str
    data_offset: int
    data_length: int
    uncompressed_length: int
    compressed: bool
    entry_length: int


@dataclass
class Cookie:
    archive_length: int
    toc_offset: int
    toc_length: int
    python_version: int
    python_library_name: str


@dataclass
class ArchiveInfo:
    """Where an archive lies in its file, its cookie and its TOC."""
    path: str
    archive_start: int
    cookie_offset: int
    cookie: Cookie
    toc: List[TocEntry]


def option_entry(text):
    """An option entry: the option text is the name, there is no data."""
    return Entry(name=text, type_code=TYPE_OPTION)


def needs_extraction(entries):
    return any(e.type_code in EXTRACTED_TYPES for e in entries)


def encode_toc_entry(name, type_code, data_offset, data_length,
                     uncompressed_length, compressed):
    """The bytes of one TOC entry, name NUL-terminated and padded."""
    raw_name = name.encode("utf-8") + b"\0"
    if b"\0" in raw_name[:-1]:
        raise QuenzaError("entry name contains a NUL byte: %r" % name)
    length = ENTRY_HEADER_SIZE + len(raw_name)
    length += -length % ENTRY_ALIGNMENT
    header = struct.pack(ENTRY_FORMAT, length, data_offset, data_length,
                         uncompressed_length, 1 if compressed else 0,
                         type_code.encode("ascii"))
    return header + raw_name.ljust(length - ENTRY_HEADER_SIZE, b"\0")


def encode_cookie(archive_length, toc_offset, toc_length, python_version,
                  python_library_name):
    raw = python_library_name.encode("utf-8")
    if len(raw) > MAX_LIBRARY_NAME:
        raise QuenzaError("Python library name longer than %d bytes: %s"
                          % (MAX_LIBRARY_NAME, python_library_name))
    return struct.pack(COOKIE_FORMAT, COOKIE_SIGNATURE, archive_length,
                       toc_offset, toc_length, python_version, raw)


def _write_payload(out, entry):
    """Writes an entry's data; returns (stored length, uncompressed length,
    compressed flag)."""
    if entry.source is not None and entry.compress_level is None:
        with open(entry.source, "rb") as f:
            start = out.tell()
            shutil.copyfileobj(f, out, 1 << 20)
            size = out.tell() - start
        return size, size, False
    if entry.source is not None:
        with open(entry.source, "rb") as f:
            data = f.read()
    else:
        data = entry.data
    if entry.compress_level is None:
        out.write(data)
        return len(data), len(data), False
    packed = zlib.compress(data, entry.compress_level)
    if len(packed) >= len(data):  # already compressed, or tiny
        out.write(data)
        return len(data), len(data), False
    out.write(packed)
    return len(packed), len(data), True


class _HashingWriter:
    """A binary stream that hashes what is written through it: the digest
    that names an application's extraction cache covers every byte of data,
    so any change of content gives a directory of its own."""

    def __init__(self, out):
        self._out = out
        self._hash = hashlib.sha256()

    def write(self, data):
        self._hash.update(data)
        return self._out.write(data)

    def tell(self):
        return self._out.tell()

    def digest(self, toc_bytes, python_version, python_library_name):
        h = self._hash.copy()
        h.update(toc_bytes)
        h.update(b"%d %s" % (python_version, python_library_name.encode()))
        return h.hexdigest()[:ONEFILE_CACHE_DIGEST]


def write_archive(out, entries, python_version, python_library_name):
    """Appends an archive holding ``entries`` (in this TOC order) to the
    binary stream ``out`` at its current position, which becomes
    archive_start. Returns a dict of entry name -> absolute data offset in
    the stream (what a PYZ path item needs)."""
    archive_start = out.tell()
    out = _HashingWriter(out)
    toc = []
    positions = {}
    cache_option_at = None
    for entry in entries:
        if entry.type_code == TYPE_OPTION and entry.name == ONEFILE_CACHE_OPTION:
            cache_option_at = len(toc)  # named once everything else is known
            continue
        if entry.type_code == TYPE_OPTION and not entry.data:
            toc.append(encode_toc_entry(entry.name, entry.type_code, 0, 0, 0,
                                        False))
            continue
        offset = out.tell() - archive_start
        stored, full, compressed = _write_payload(out, entry)
        if offset + stored >= 1 << 32:
            raise QuenzaError("archive larger than 4 GiB at entry %s"
                              % entry.name)
        positions.setdefault(entry.name, archive_start + offset)
        toc.append(encode_toc_entry(entry.name, entry.type_code, offset,
                                    stored, full, compressed))
    if cache_option_at is not None:
        digest = out.digest(b"".join(toc), python_version,
                            python_library_name)
        toc.insert(cache_option_at, encode_toc_entry(
            "%s %s" % (ONEFILE_CACHE_OPTION, digest), TYPE_OPTION, 0, 0, 0,
            False))
    toc_bytes = b"".join(toc)
    toc_offset = out.tell() - archive_start
    out.write(toc_bytes)
    archive_length = toc_offset + len(toc_bytes) + COOKIE_SIZE
    out.write(encode_cookie(archive_length, toc_offset, len(toc_bytes),
                            python_version, python_library_name))
    return positions


def _find_last(f, pattern, size):
    """Offset of the last occurrence of pattern in the file, or -1."""
    window = 1 << 16
    end = size
    while end > 0:
        start = max(0, end - window)
        f.seek(start)
        block = f.read(end - start)
        found = block.rfind(pattern)
        if found >= 0:
            return start + found
        if start == 0:
            return -1
        end = start + len(pattern) - 1
    return -1


def read_archive(path):
    """Reads the cookie and the TOC of the last archive in the file at
    ``path``. Raises QuenzaError when there is none or it is malformed."""
    try:
        f = open(path, "rb")
    except OSError as e:
        raise QuenzaError("cannot open %s: %s" % (path, e.strerror))
    with f:
        size = f.seek(0, os.SEEK_END)
        cookie_offset = _find_last(f, COOKIE_SIGNATURE, size)
        if cookie_offset <= 0:
            raise QuenzaError("no quenza archive in %s" % path)
        f.seek(cookie_offset)
        raw = f.read(COOKIE_SIZE)
        if len(raw) < COOKIE_SIZE:
            raise QuenzaError("truncated cookie in %s" % path)
        _, length, toc_offset, toc_length, version, name = struct.unpack(
            COOKIE_FORMAT, raw)
        cookie = Cookie(length, toc_offset, toc_length, version,
                        name.split(b"\0", 1)[0].decode("utf-8", "replace"))
        archive_start = cookie_offset + COOKIE_SIZE - length
        if archive_start < 0 or toc_offset + toc_length > length - COOKIE_SIZE:
            raise QuenzaError("cookie of %s points outside the file" % path)
        f.seek(archive_start + toc_offset)
        toc_bytes = f.read(toc_length)
    return ArchiveInfo(path, archive_start, cookie_offset, cookie,
                       parse_toc(toc_bytes, path))


def parse_toc(toc_bytes, path="archive"):
    entries = []
    pos = 0
    while pos < len(toc_bytes):
        if len(toc_bytes) - pos < ENTRY_HEADER_SIZE + 1:
            raise QuenzaError("truncated TOC entry at %d in %s" % (pos, path))
        length, offset, stored, full, flag, code = struct.unpack_from(
            ENTRY_FORMAT, toc_bytes, pos)
        if length <= ENTRY_HEADER_SIZE or pos + length > len(toc_bytes):
            raise QuenzaError("bad TOC entry length %d at %d in %s"
                              % (length, pos, path))
        raw_name = toc_bytes[pos + ENTRY_HEADER_SIZE:pos + length]
        name = raw_name.split(b"\0", 1)[0].decode("utf-8", "replace")
        entries.append(TocEntry(name, code.decode("latin-1"), offset, stored,
                                full, flag == 1, length))
        pos += length
    return entries


def read_entry_data(info, entry):
    """The uncompressed payload of one entry of an archive read by
    read_archive."""
    with open(info.path, "rb") as f:
        f.seek(info.archive_start + entry.data_offset)
        data = f.read(entry.data_length)
    if entry.compressed:
        data = zlib.decompress(data)
    if len(data) != entry.uncompressed_length:
        raise QuenzaError("entry %s of %s has %d bytes, TOC says %d"
                          % (entry.name, info.path, len(data),
                             entry.uncompressed_length))
    return data


def format_listing(info):
    """The text ``quenza inspect`` prints: the cookie, then one TOC entry a
    line."""
    c = info.cookie
    lines = [
        "archive: %s" % info.path,
        "archive_start: %d" % info.archive_start,
        "cookie_offset: %d" % info.cookie_offset,
        "archive_length: %d" % c.archive_length,
        "toc_offset: %d" % c.toc_offset,
        "toc_length: %d" % c.toc_length,
        "python_version: %d" % c.python_version,
        "python_library_name: %s" % c.python_library_name,
        "entries: %d" % len(info.toc),
        "%4s %10s %10s %10s %4s  %s" % ("type", "offset", "stored",
                                         "size", "zlib", "name"),
    ]
    for e in info.toc:
        lines.append("%4s %10d %10d %10d %4s  %s" % (
            e.type_code, e.data_offset, e.data_length, e.uncompressed_length,
            "yes" if e.compressed else "no", e.name))
    return "\n".join(lines) + "\n"
