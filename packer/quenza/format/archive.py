"""The archive format the bootloader reads: entry data, then the table of
contents (TOC), then an 88-byte cookie, all integers big-endian.

This module is the one place that knows the byte layout; the writer used by
``quenza build`` and the reader used by ``quenza inspect`` both live here.
"""

import hashlib
import os
import struct
import zlib
from dataclasses import dataclass
from typing import (BinaryIO, Callable, Dict, Iterable, List, Optional,
                    Tuple, Union)

from quenza import QuenzaError
from quenza.base import source_file
from quenza.format.names import (DIGESTS_NAME, EXTRACTED_TYPES,
                                 ONEFILE_CACHE_DIGEST, OPTION_ONEFILE_CACHE,
                                 TYPE_DEPENDENCY, TYPE_DIGESTS, TYPE_OPTION)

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
# Lengths and offsets are 32-bit unsigned: no entry, and no archive, is
# longer than this.
MAX_LENGTH = (1 << 32) - 1

DIGEST_SIZE = 32      # SHA-256, one per entry in the digests entry

assert COOKIE_SIZE == 88 and ENTRY_HEADER_SIZE == 18

# Told the number of bytes of each block of data written.
Written = Callable[[int], None]
# (stored length, uncompressed length, compressed flag, SHA-256 digest of
# the uncompressed data) of an entry's data once written.
Payload = Tuple[int, int, bool, bytes]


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


def option_entry(text: str) -> Entry:
    """An option entry: the option text is the name, there is no data."""
    return Entry(name=text, type_code=TYPE_OPTION)


def needs_extraction(entries: Iterable[Union[Entry, TocEntry]]) -> bool:
    """True when unpacking the archive of ``entries`` (to write or as read
    back) puts something on disk."""
    return any(e.type_code in EXTRACTED_TYPES for e in entries)


def encode_toc_entry(name: str, type_code: str, data_offset: int,
                     data_length: int, uncompressed_length: int,
                     compressed: bool) -> bytes:
    """The bytes of one TOC entry, name NUL-terminated and padded."""
    try:
        raw_name = name.encode("utf-8") + b"\0"
    except UnicodeEncodeError:
        raise QuenzaError("the file name %r is not UTF-8, which the archive's "
                          "entry names are: rename it" % name)
    if b"\0" in raw_name[:-1]:
        raise QuenzaError("entry name contains a NUL byte: %r" % name)
    length = ENTRY_HEADER_SIZE + len(raw_name)
    length += -length % ENTRY_ALIGNMENT
    header = struct.pack(ENTRY_FORMAT, length, data_offset, data_length,
                         uncompressed_length, 1 if compressed else 0,
                         type_code.encode("ascii"))
    return header + raw_name.ljust(length - ENTRY_HEADER_SIZE, b"\0")


def encode_cookie(archive_length: int, toc_offset: int, toc_length: int,
                  python_version: int, python_library_name: str) -> bytes:
    raw = python_library_name.encode("utf-8")
    if len(raw) > MAX_LIBRARY_NAME:
        raise QuenzaError("Python library name longer than %d bytes: %s"
                          % (MAX_LIBRARY_NAME, python_library_name))
    return struct.pack(COOKIE_FORMAT, COOKIE_SIGNATURE, archive_length,
                       toc_offset, toc_length, python_version, raw)


def check_source_size(entry: Entry, room: int = MAX_LENGTH) -> None:
    """Refuses a file entry that cannot fit: longer than any entry can be,
    or, stored, longer than the ``room`` left in the archive. An entry of
    data has no file to check."""
    if entry.source is None:
        return
    size = source_file.source_size(entry.source)
    if size > MAX_LENGTH:
        raise QuenzaError(
            "%s is %d bytes: an archive entry holds at most %d bytes (4 GiB "
            "- 1); ship it beside the executable with --onedir"
            % (entry.source, size, MAX_LENGTH))
    if entry.compress_level is None and size > room:
        raise QuenzaError("archive larger than 4 GiB at entry %s (from %s, "
                          "%d bytes)" % (entry.name, entry.source, size))


def _write_payload(out: BinaryIO, entry: Entry, room: int,
                   written: Written) -> Payload:
    """Writes an entry's data; returns (stored length, uncompressed length,
    compressed flag, SHA-256 digest of the uncompressed data). A file is
    streamed, never held whole; ``written`` is called with the number of
    bytes of each block written."""
    if entry.source is None:
        return _write_bytes(out, entry.data, entry.compress_level, written)
    source = entry.source
    check_source_size(entry, room)
    start = out.tell()
    with source_file.open_source(source) as f:
        if entry.compress_level is not None:
            full, digest = _deflate_stream(out, f, source,
                                           entry.compress_level, written)
            stored = out.tell() - start
            if stored < full:
                return stored, full, True, digest
            # already compressed, or tiny: stored as it is after all
            f.seek(0)
            out.seek(start)
            out.truncate()
        h = hashlib.sha256()
        for block in source_file.blocks(f, source):
            out.write(block)
            h.update(block)
            written(len(block))
    stored = out.tell() - start
    return stored, stored, False, h.digest()


def _deflate_stream(out: BinaryIO, f: BinaryIO, source: str, level: int,
                    written: Written) -> Tuple[int, bytes]:
    """Writes the deflated contents of the open file ``f`` (from
    ``source``) at zlib ``level``; returns the number of bytes read and
    their digest."""
    packer = zlib.compressobj(level)
    digest = hashlib.sha256()
    full = 0
    for block in source_file.blocks(f, source):
        full += len(block)
        digest.update(block)
        packed = packer.compress(block)
        out.write(packed)
        written(len(packed))
    packed = packer.flush()
    out.write(packed)
    written(len(packed))
    if full > MAX_LENGTH:  # the file grew while it was read
        raise QuenzaError("%s grew past %d bytes while it was read"
                          % (source, MAX_LENGTH))
    return full, digest.digest()


def _write_bytes(out: BinaryIO, data: bytes, compress_level: Optional[int],
                 written: Written) -> Payload:
    digest = hashlib.sha256(data).digest()
    if compress_level is not None:
        packed = zlib.compress(data, compress_level)
        if len(packed) < len(data):
            out.write(packed)
            written(len(packed))
            return len(packed), len(data), True, digest
    out.write(data)
    written(len(data))
    return len(data), len(data), False, digest


def _cache_digest(toc: List[bytes], hashes: List[bytes], python_version: int,
                  python_library_name: str) -> str:
    """What names the extraction cache of an archive: every entry's name and
    data digest and the interpreter, so that any change of content gives a
    directory of its own."""
    h = hashlib.sha256()
    for encoded in toc:
        h.update(encoded)
    h.update(b"".join(hashes))
    h.update(b"%d %s" % (python_version, python_library_name.encode()))
    return h.hexdigest()[:ONEFILE_CACHE_DIGEST]


def _from(entry: Entry) -> str:
    return " (from %s)" % entry.source if entry.source else ""


def write_archive(out: BinaryIO, entries: Iterable[Entry], python_version: int,
                  python_library_name: str, digests: bool = True,
                  written: Written = lambda count: None) -> Dict[str, int]:
    """Appends an archive holding ``entries`` (in this TOC order, followed,
    with ``digests``, by the digest entry) to the binary stream ``out`` at
    its current position, which becomes archive_start. ``written`` is told
    the size of every block of data written. Returns a dict of entry name
    -> absolute data offset in the stream (what a PYZ path item needs)."""
    archive_start = out.tell()
    toc: List[bytes] = []
    positions: Dict[str, int] = {}
    hashes: List[bytes] = []
    cache_option_at: Optional[int] = None
    for entry in entries:
        if entry.type_code == TYPE_OPTION and \
                entry.name == OPTION_ONEFILE_CACHE:
            # named once all else is known; until then no bytes in its place
            cache_option_at = len(toc)
            toc.append(b"")
            hashes.append(hashlib.sha256(b"").digest())
            continue
        if entry.type_code in (TYPE_OPTION, TYPE_DEPENDENCY) and \
                not entry.data:
            toc.append(encode_toc_entry(entry.name, entry.type_code, 0, 0, 0,
                                        False))
            hashes.append(hashlib.sha256(b"").digest())
            continue
        offset = out.tell() - archive_start
        stored, full, compressed, digest = _write_payload(
            out, entry, MAX_LENGTH - offset, written)
        if offset + stored > MAX_LENGTH or full > MAX_LENGTH:
            raise QuenzaError("archive larger than 4 GiB at entry %s%s"
                              % (entry.name, _from(entry)))
        positions.setdefault(entry.name, archive_start + offset)
        toc.append(encode_toc_entry(entry.name, entry.type_code, offset,
                                    stored, full, compressed))
        hashes.append(digest)
    if cache_option_at is not None:
        named = _cache_digest(toc, hashes, python_version,
                              python_library_name)
        toc[cache_option_at] = encode_toc_entry(
            "%s %s" % (OPTION_ONEFILE_CACHE, named), TYPE_OPTION, 0, 0, 0,
            False)
    if digests:
        offset = out.tell() - archive_start
        out.write(b"".join(hashes))
        toc.append(encode_toc_entry(DIGESTS_NAME, TYPE_DIGESTS, offset,
                                    len(hashes) * DIGEST_SIZE,
                                    len(hashes) * DIGEST_SIZE, False))
    toc_bytes = b"".join(toc)
    toc_offset = out.tell() - archive_start
    archive_length = toc_offset + len(toc_bytes) + COOKIE_SIZE
    if archive_length > MAX_LENGTH:
        raise QuenzaError("archive larger than 4 GiB with its table of "
                          "contents (%d entries)" % len(toc))
    out.write(toc_bytes)
    out.write(encode_cookie(archive_length, toc_offset, len(toc_bytes),
                            python_version, python_library_name))
    return positions


def _find_last(f: BinaryIO, pattern: bytes, size: int) -> int:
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


def read_archive(path: str) -> ArchiveInfo:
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


def parse_toc(toc_bytes: bytes, path: str = "archive") -> List[TocEntry]:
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


# Inflating happens this many bytes of input at a time, so that a small
# entry that claims to be small but inflates to gigabytes never holds more
# than its declared length and one chunk.
_INFLATE_CHUNK = 1 << 16


def _inflate_bounded(data: bytes, declared: int, what: str) -> bytes:
    """``data`` inflated, at most ``declared`` bytes and one more: an entry
    that inflates to more than its TOC declares is damaged, and is refused
    before it can fill the memory."""
    inflater = zlib.decompressobj()
    out = bytearray()
    try:
        for start in range(0, len(data), _INFLATE_CHUNK):
            piece = data[start:start + _INFLATE_CHUNK]
            out += inflater.decompress(piece, declared + 1 - len(out))
            while inflater.unconsumed_tail and len(out) <= declared:
                out += inflater.decompress(inflater.unconsumed_tail,
                                           declared + 1 - len(out))
            if len(out) > declared:
                break
        if len(out) <= declared:
            out += inflater.flush()
    except zlib.error as e:
        raise QuenzaError("%s does not inflate: %s" % (what, e))
    if len(out) > declared:
        raise QuenzaError("%s is damaged: it inflates to more than the %d "
                          "bytes its TOC declares" % (what, declared))
    if not inflater.eof:
        raise QuenzaError("%s does not inflate: its data ends early" % what)
    return bytes(out)


def read_entry_data(info: ArchiveInfo, entry: TocEntry) -> bytes:
    """The uncompressed payload of one entry of an archive read by
    read_archive."""
    with open(info.path, "rb") as f:
        f.seek(info.archive_start + entry.data_offset)
        data = f.read(entry.data_length)
    if entry.compressed:
        data = _inflate_bounded(data, entry.uncompressed_length,
                                "entry %s of %s" % (entry.name, info.path))
    if len(data) != entry.uncompressed_length:
        raise QuenzaError("entry %s of %s has %d bytes, TOC says %d"
                          % (entry.name, info.path, len(data),
                             entry.uncompressed_length))
    return data


def recorded_digests(info: ArchiveInfo) -> Optional[Dict[int, bytes]]:
    """{TOC index: SHA-256 digest} that the archive records, or None when
    it has no digest entry. QuenzaError when the entry is malformed."""
    for index, entry in enumerate(info.toc):
        if entry.type_code == TYPE_DIGESTS and entry.name == DIGESTS_NAME:
            data = read_entry_data(info, entry)
            if len(data) != index * DIGEST_SIZE:
                raise QuenzaError("digest entry of %s holds %d bytes for %d "
                                  "entries" % (info.path, len(data), index))
            return {i: data[i * DIGEST_SIZE:(i + 1) * DIGEST_SIZE]
                    for i in range(index)}
    return None


def verify_entries(info: ArchiveInfo
                   ) -> Tuple[int, List[Tuple[Optional[TocEntry], str]]]:
    """Inflates every entry and checks it against its recorded digest.
    Returns (number of entries checked against a digest, [(entry, what is
    wrong)]). Without a digest entry only inflating and the lengths are
    checked."""
    try:
        digests = recorded_digests(info) or {}
    except QuenzaError as e:
        return 0, [(None, str(e))]
    problems: List[Tuple[Optional[TocEntry], str]] = []
    for index, entry in enumerate(info.toc):
        try:
            data = read_entry_data(info, entry)
        except (QuenzaError, zlib.error) as e:
            problems.append((entry, str(e)))
            continue
        expected = digests.get(index)
        if expected is not None and hashlib.sha256(data).digest() != expected:
            problems.append((entry, "does not match its recorded digest"))
    return len(digests), problems
