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
from quenza.format.names import (CHUNKS_NAME, DIGESTS_NAME, EXTRACTED_TYPES,
                                 ONEFILE_CACHE_DIGEST, OPTION_ONEFILE_CACHE,
                                 TYPE_BINARY, TYPE_CHUNKS, TYPE_DATA,
                                 TYPE_DEPENDENCY, TYPE_DIGESTS, TYPE_OPTION,
                                 TYPE_ZIPFILE)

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

# Compressed files larger than this are cut into chunks of CHUNK_SIZE
# inflated bytes: the stream is fully flushed at every cut, which leaves it
# one zlib stream, and the chunk index entry records where the cuts are, so
# that the bootloader may inflate the chunks at once. (It refuses chunks
# larger than 4 MiB, which bounds what each of its threads holds.)
CHUNK_THRESHOLD = 2 << 20
CHUNK_SIZE = 256 << 10
ZLIB_HEADER_SIZE = 2
ZLIB_TRAILER_SIZE = 4
# entry index, chunk count; then per chunk offset, compressed and inflated
# length
CHUNK_LIST_FORMAT = ">II"
CHUNK_FORMAT = ">III"
# (offset in the entry's data, compressed length, inflated length)
Chunk = Tuple[int, int, int]

assert COOKIE_SIZE == 88 and ENTRY_HEADER_SIZE == 18

# Told the number of bytes of each block of data written.
Written = Callable[[int], None]
# (stored length, uncompressed length, compressed flag, SHA-256 digest of
# the uncompressed data, its chunks when it is cut into chunks) of an
# entry's data once written.
Payload = Tuple[int, int, bool, bytes, List[Chunk]]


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
    """Writes an entry's data; returns what Payload holds. A file is
    streamed, never held whole; ``written`` is called with the number of
    bytes of each block written."""
    cut = entry.type_code in (TYPE_ZIPFILE, TYPE_BINARY, TYPE_DATA)
    if entry.source is None:
        return _write_bytes(out, entry.data, entry.compress_level, written,
                            cut)
    source = entry.source
    check_source_size(entry, room)
    start = out.tell()
    with source_file.open_source(source) as f:
        if entry.compress_level is not None:
            cut = cut and source_file.source_size(source) > CHUNK_THRESHOLD
            deflater = _Deflater(entry.compress_level, cut)
            digest = hashlib.sha256()
            for block in source_file.blocks(f, source):
                digest.update(block)
                packed = deflater.feed(block)
                out.write(packed)
                written(len(packed))
            packed = deflater.finish()
            out.write(packed)
            written(len(packed))
            if deflater.full > MAX_LENGTH:  # the file grew while it was read
                raise QuenzaError("%s grew past %d bytes while it was read"
                                  % (source, MAX_LENGTH))
            stored = out.tell() - start
            if stored < deflater.full:
                return (stored, deflater.full, True, digest.digest(),
                        deflater.chunks())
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
    return stored, stored, False, h.digest(), []


class _Deflater:
    """Deflates blocks into one zlib stream; with ``cut``, fully flushed
    after every CHUNK_SIZE inflated bytes (only when more follow, so that no
    chunk is empty), keeping where each chunk starts."""

    def __init__(self, level: int, cut: bool) -> None:
        self._packer = zlib.compressobj(level)
        self._cut = cut
        self._pending = 0          # inflated bytes in the current chunk
        self._produced = 0         # compressed bytes handed out
        self._starts: List[int] = []   # where chunks after the first start
        self.full = 0

    def feed(self, block: bytes) -> bytes:
        out = []
        view = memoryview(block)
        while view:
            if self._cut and self._pending == CHUNK_SIZE:
                out.append(self._packer.flush(zlib.Z_FULL_FLUSH))
                self._produced += len(out[-1])
                self._starts.append(self._produced)
                self._pending = 0
            piece = view[:CHUNK_SIZE - self._pending] if self._cut else view
            out.append(self._packer.compress(piece))
            self._produced += len(out[-1])
            self._pending += len(piece)
            self.full += len(piece)
            view = view[len(piece):]
        return b"".join(out)

    def finish(self) -> bytes:
        packed = self._packer.flush()
        self._produced += len(packed)
        return packed

    def chunks(self) -> List[Chunk]:
        """The chunks of the stream, none when it was not cut."""
        if not self._starts:
            return []
        starts = [ZLIB_HEADER_SIZE] + self._starts
        ends = self._starts + [self._produced - ZLIB_TRAILER_SIZE]
        lengths = [CHUNK_SIZE] * len(self._starts) + [self._pending]
        return [(start, end - start, length)
                for start, end, length in zip(starts, ends, lengths)]


def _write_bytes(out: BinaryIO, data: bytes, compress_level: Optional[int],
                 written: Written, cut: bool = False) -> Payload:
    digest = hashlib.sha256(data).digest()
    if compress_level is not None:
        deflater = _Deflater(compress_level,
                             cut and len(data) > CHUNK_THRESHOLD)
        packed = deflater.feed(data) + deflater.finish()
        if len(packed) < len(data):
            out.write(packed)
            written(len(packed))
            return len(packed), len(data), True, digest, deflater.chunks()
    out.write(data)
    written(len(data))
    return len(data), len(data), False, digest, []


def encode_chunk_index(records: List[Tuple[int, List[Chunk]]]) -> bytes:
    """The chunk index entry's data: for each (TOC index, chunks), in TOC
    order, the chunks of that entry."""
    parts = []
    for index, chunks in records:
        parts.append(struct.pack(CHUNK_LIST_FORMAT, index, len(chunks)))
        parts.extend(struct.pack(CHUNK_FORMAT, *chunk) for chunk in chunks)
    return b"".join(parts)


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
    chunk_records: List[Tuple[int, List[Chunk]]] = []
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
        stored, full, compressed, digest, chunks = _write_payload(
            out, entry, MAX_LENGTH - offset, written)
        if chunks:
            chunk_records.append((len(toc), chunks))
        if offset + stored > MAX_LENGTH or full > MAX_LENGTH:
            raise QuenzaError("archive larger than 4 GiB at entry %s%s"
                              % (entry.name, _from(entry)))
        positions.setdefault(entry.name, archive_start + offset)
        toc.append(encode_toc_entry(entry.name, entry.type_code, offset,
                                    stored, full, compressed))
        hashes.append(digest)
    if chunk_records:
        index = encode_chunk_index(chunk_records)
        offset = out.tell() - archive_start
        out.write(index)
        written(len(index))
        toc.append(encode_toc_entry(CHUNKS_NAME, TYPE_CHUNKS, offset,
                                    len(index), len(index), False))
        hashes.append(hashlib.sha256(index).digest())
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


# What the bootloader accepts of one chunk (bootloader/archive/chunk_index.h).
CHUNK_MAX_LENGTH = 4 << 20
CHUNK_MAX_COMPRESSED = CHUNK_MAX_LENGTH + CHUNK_MAX_LENGTH // 8 + 1024


def recorded_chunks(info: ArchiveInfo) -> Dict[int, List[Chunk]]:
    """{TOC index: chunks} that the archive's chunk index records (empty
    without one). QuenzaError when the index is damaged as a whole."""
    holder = next((e for e in info.toc if e.type_code == TYPE_CHUNKS
                   and e.name == CHUNKS_NAME), None)
    if holder is None:
        return {}
    data = read_entry_data(info, holder)
    found: Dict[int, List[Chunk]] = {}
    pos, previous = 0, -1
    head, each = struct.calcsize(CHUNK_LIST_FORMAT), struct.calcsize(
        CHUNK_FORMAT)
    while pos < len(data):
        if len(data) - pos < head:
            raise QuenzaError("chunk index of %s is cut short" % info.path)
        index, count = struct.unpack_from(CHUNK_LIST_FORMAT, data, pos)
        pos += head
        if index >= len(info.toc) or index <= previous or count == 0 or \
                count > (len(data) - pos) // each:
            raise QuenzaError("chunk index of %s is damaged at its record "
                              "for entry %d" % (info.path, index))
        chunks: List[Chunk] = []
        for number in range(count):
            offset, packed, length = struct.unpack_from(
                CHUNK_FORMAT, data, pos + number * each)
            chunks.append((offset, packed, length))
        found[index] = chunks
        pos += count * each
        previous = index
    return found


def chunks_fault(entry: TocEntry, chunks: List[Chunk]) -> Optional[str]:
    """Why the chunks do not tile the entry's stream and add up to its
    length, as the bootloader checks it; None when they do."""
    if entry.type_code not in (TYPE_ZIPFILE, TYPE_BINARY, TYPE_DATA) or \
            not entry.compressed:
        return "its chunk index names an entry that is not a compressed file"
    end = entry.data_length - ZLIB_TRAILER_SIZE
    expected = ZLIB_HEADER_SIZE
    for offset, packed, length in chunks:
        if not 0 < length <= CHUNK_MAX_LENGTH or \
                not 0 < packed <= CHUNK_MAX_COMPRESSED:
            return "a chunk is empty or larger than a chunk can be"
        if offset != expected or offset + packed > end:
            return "its chunks overlap, leave a gap or lie outside it"
        expected += packed
    if expected != end:
        return "its chunks end before its stream does"
    if sum(length for _, _, length in chunks) != entry.uncompressed_length:
        return "its chunk lengths do not add up to its length"
    return None


def verify_chunks(info: ArchiveInfo, entry: TocEntry,
                  chunks: List[Chunk]) -> Optional[str]:
    """What is wrong with the entry's chunks, each inflated on its own as
    the bootloader does (one chunk in memory at a time); None when
    nothing is."""
    fault = chunks_fault(entry, chunks)
    if fault is not None:
        return fault
    with open(info.path, "rb") as f:
        for number, (offset, packed, length) in enumerate(chunks):
            f.seek(info.archive_start + entry.data_offset + offset)
            inflater = zlib.decompressobj(-zlib.MAX_WBITS)
            try:
                got = inflater.decompress(f.read(packed), length + 1)
            except zlib.error:
                return "chunk %d does not inflate" % number
            last = number == len(chunks) - 1
            if len(got) != length or inflater.unconsumed_tail or \
                    inflater.eof != last:
                return "chunk %d does not inflate to its %d bytes" % (
                    number, length)
    return None


def verify_entries(info: ArchiveInfo
                   ) -> Tuple[int, List[Tuple[Optional[TocEntry], str]]]:
    """Inflates every entry and checks it against its recorded digest.
    Returns (number of entries checked against a digest, [(entry, what is
    wrong)]). Without a digest entry only inflating and the lengths are
    checked."""
    try:
        digests = recorded_digests(info) or {}
        chunked = recorded_chunks(info)
    except QuenzaError as e:
        return 0, [(None, str(e))]
    problems: List[Tuple[Optional[TocEntry], str]] = []
    for index, entry in enumerate(info.toc):
        if index in chunked:
            fault = verify_chunks(info, entry, chunked[index])
            if fault is not None:
                problems.append((entry, fault))
        try:
            data = read_entry_data(info, entry)
        except (QuenzaError, zlib.error) as e:
            problems.append((entry, str(e)))
            continue
        expected = digests.get(index)
        if expected is not None and hashlib.sha256(data).digest() != expected:
            problems.append((entry, "does not match its recorded digest"))
    return len(digests), problems
