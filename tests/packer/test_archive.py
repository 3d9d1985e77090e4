import hashlib
import io
import struct
import unittest
import zlib

from packer_support import ScratchTestCase
from quenza import QuenzaError
from quenza.format import archive


class ArchiveLayoutTest(unittest.TestCase):
    def test_option_entry_and_cookie_bytes(self):
        out = io.BytesIO(b"BOOT")
        out.seek(4)
        archive.write_archive(out, [archive.option_entry("W ignore")], 312,
                              "libpython3.12.so.1.0", digests=False)
        raw = out.getvalue()[4:]
        # one option entry: 18 header bytes + "W ignore\0" padded to 32
        expected_entry = (struct.pack(">IIIIBc", 32, 0, 0, 0, 0, b"o") +
                          b"W ignore" + b"\0" * 6)
        self.assertEqual(raw[:32], expected_entry)
        cookie = raw[32:]
        self.assertEqual(len(cookie), 88)
        self.assertEqual(cookie[:8], b"ZEB\x0c\x0b\x0a\x0b\x0e")
        self.assertEqual(struct.unpack(">IIII", cookie[8:24]),
                         (32 + 88, 0, 32, 312))
        self.assertEqual(cookie[24:], b"libpython3.12.so.1.0".ljust(64, b"\0"))

    def test_entry_lengths_are_aligned_and_hold_the_name(self):
        for name in ["", "a", "x" * 13, "x" * 14, "lib-dynload/m\u00e9.so"]:
            raw = archive.encode_toc_entry(name, "x", 1, 2, 3, False)
            length = struct.unpack(">I", raw[:4])[0]
            self.assertEqual(length, len(raw))
            self.assertEqual(length % 16, 0)
            self.assertGreaterEqual(length, 18 + len(name.encode()) + 1)
            parsed = archive.parse_toc(raw)[0]
            self.assertEqual((parsed.name, parsed.data_offset,
                              parsed.data_length, parsed.uncompressed_length),
                             (name, 1, 2, 3))

    def test_refuses_what_the_format_cannot_hold(self):
        with self.assertRaises(QuenzaError):
            archive.encode_cookie(1, 0, 1, 312, "l" * 64)
        with self.assertRaises(QuenzaError):
            archive.encode_toc_entry("a\0b", "x", 0, 0, 0, False)

    def test_parse_toc_rejects_bad_lengths(self):
        good = archive.encode_toc_entry("name", "x", 0, 0, 0, False)
        for bad in [struct.pack(">I", 0) + good[4:],
                    struct.pack(">I", 200) + good[4:],
                    good + b"\0" * 5]:
            with self.assertRaises(QuenzaError):
                archive.parse_toc(bad)


class ArchiveRoundTripTest(ScratchTestCase):
    def test_write_then_read_every_kind_of_entry(self):
        big = self.write("lib.so", b"\x7fELF" + bytes(range(256)) * 40)
        entries = [
            archive.option_entry("qnz-runtime-tmpdir /var/tmp"),
            archive.Entry("libfoo.so", "b", source=big),
            archive.Entry("data/readme.txt", "x", data=b"hello " * 50,
                          compress_level=9),
            archive.Entry("lib-dynload/z.so", "b", source=big,
                          compress_level=1),
            archive.Entry("qnz_bootstrap", "m", data=b"\xe3code"),
            archive.Entry("PYZ.pyz", "z", data=b"QPYZ...."),
            archive.Entry("main", "s", data=b"\xe3main"),
            archive.Entry("tiny", "x", data=b"ab", compress_level=9),
        ]
        prefix = b"\x7fELF" + b"B" * 1000
        path = self.path("app")
        with open(path, "wb") as f:
            f.write(prefix)
            positions = archive.write_archive(f, entries, 309,
                                              "libpython3.9.so.1.0")
            f.write(b"trailing bytes without a signature")
        info = archive.read_archive(path)
        self.assertEqual(info.archive_start, len(prefix))
        self.assertEqual(info.cookie.python_version, 309)
        self.assertEqual(info.cookie.python_library_name,
                         "libpython3.9.so.1.0")
        self.assertEqual([(e.name, e.type_code) for e in info.toc],
                         [(e.name, e.type_code) for e in entries] +
                         [("qnz-digests", "h")])
        with open(big, "rb") as f:
            big_data = f.read()
        expected = [b"", big_data, b"hello " * 50, big_data, b"\xe3code",
                    b"QPYZ....", b"\xe3main", b"ab"]
        for entry, data in zip(info.toc, expected):
            with self.subTest(entry.name):
                self.assertEqual(archive.read_entry_data(info, entry), data)
        # one SHA-256 of the uncompressed data per entry before it
        self.assertEqual(archive.recorded_digests(info),
                         {i: hashlib.sha256(d).digest()
                          for i, d in enumerate(expected)})
        flags = [e.compressed for e in info.toc]
        # "tiny" would grow when deflated: stored
        self.assertEqual(flags, [False, False, True, True, False, False,
                                 False, False, False])
        pyz_entry = info.toc[5]
        self.assertEqual(positions["PYZ.pyz"],
                         info.archive_start + pyz_entry.data_offset)
        with open(path, "rb") as f:
            f.seek(positions["PYZ.pyz"])
            self.assertEqual(f.read(4), b"QPYZ")
        self.assertEqual(zlib.decompress(self._raw(path, info, info.toc[2])),
                         b"hello " * 50)

    @staticmethod
    def _raw(path, info, entry):
        with open(path, "rb") as f:
            f.seek(info.archive_start + entry.data_offset)
            return f.read(entry.data_length)

    def test_later_archive_wins_and_missing_archive_is_an_error(self):
        path = self.path("two")
        with open(path, "wb") as f:
            f.write(b"X")
            archive.write_archive(f, [archive.option_entry("first")], 308,
                                  "a")
            archive.write_archive(f, [archive.option_entry("second")], 312,
                                  "b")
        self.assertEqual([e.name for e in archive.read_archive(path).toc],
                         ["second", "qnz-digests"])
        plain = self.write("plain", b"no archive here" * 100)
        for bad in [plain, self.path("missing")]:
            with self.assertRaises(QuenzaError) as caught:
                archive.read_archive(bad)
            self.assertIn(bad, str(caught.exception))


if __name__ == "__main__":
    unittest.main()


class ChunkedEntriesTest(ScratchTestCase):
    """Compressed files over CHUNK_THRESHOLD are one zlib stream fully
    flushed every CHUNK_SIZE bytes, whose cuts the chunk index records;
    inspect's verification checks the index and each chunk on its own."""

    SIZE = archive.CHUNK_THRESHOLD + archive.CHUNK_SIZE // 2 + 123

    def setUp(self):
        super().setUp()
        words = [b"spam ", b"eggs ", b"ham\n", b"\x00\x01\x02"]
        self.data = b"".join(words[(n * 7919) % 4] + b"%d" % (n % 977)
                             for n in range(self.SIZE // 5))[:self.SIZE]
        big = self.write("big.so", self.data)
        self.entries = [
            archive.Entry("small.so", "b", data=b"x" * 5000,
                          compress_level=6),
            archive.Entry("libbig.so", "b", source=big, compress_level=6),
            archive.Entry("stored.so", "b", source=big),
            archive.Entry("data.bin", "x", data=self.data, compress_level=1),
            archive.Entry("qnz_bootstrap", "m", data=self.data,
                          compress_level=6),
        ]
        self.exe = self.path("app")
        with open(self.exe, "wb") as f:
            archive.write_archive(f, self.entries, 312, "libpython3.12.so.1.0")
        self.info = archive.read_archive(self.exe)

    def test_large_compressed_files_are_cut_and_still_one_stream(self):
        names = [(e.name, e.type_code) for e in self.info.toc]
        self.assertEqual(names[-2:], [("qnz-chunks", "k"),
                                      ("qnz-digests", "h")])
        chunked = archive.recorded_chunks(self.info)
        # only the compressed file entries over the threshold
        self.assertEqual(sorted(chunked), [1, 3])
        with open(self.exe, "rb") as f:
            raw = f.read()
        for index, chunks in chunked.items():
            entry = self.info.toc[index]
            with self.subTest(entry.name):
                whole = self.SIZE // archive.CHUNK_SIZE
                self.assertEqual([c[2] for c in chunks],
                                 [archive.CHUNK_SIZE] * whole +
                                 [self.SIZE - whole * archive.CHUNK_SIZE])
                self.assertIsNone(archive.chunks_fault(entry, chunks))
                start = self.info.archive_start + entry.data_offset
                stream = raw[start:start + entry.data_length]
                self.assertEqual(zlib.decompress(stream), self.data)
                # each chunk inflates alone: the flushes reset the window
                pieces = [zlib.decompressobj(-zlib.MAX_WBITS).decompress(
                    stream[offset:offset + length])
                    for offset, length, _ in chunks]
                self.assertEqual(b"".join(pieces), self.data)
        self.assertEqual(archive.verify_entries(self.info),
                         (len(self.info.toc) - 1, []))

    def test_verify_names_a_damaged_index_or_chunk(self):
        chunked = archive.recorded_chunks(self.info)
        index_entry = self.info.toc[-2]
        index_at = self.info.archive_start + index_entry.data_offset
        first_chunk = index_at + struct.calcsize(archive.CHUNK_LIST_FORMAT)
        libbig = self.info.toc[1]
        second = chunked[1][1]
        data_at = self.info.archive_start + libbig.data_offset + second[0]

        def put(at, value):
            return lambda raw: raw[:at] + struct.pack(">I", value) + \
                raw[at + 4:]

        def flip(at):
            return lambda raw: raw[:at] + bytes([raw[at] ^ 0x55]) + \
                raw[at + 1:]
        cases = [
            ("chunk offset moved", put(first_chunk, 3), "libbig.so",
             "overlap, leave a gap or lie outside"),
            ("inflated length changed", put(first_chunk + 8, 5),
             "libbig.so", "do not add up"),
            ("record names a stored entry", put(index_at, 2), "stored.so",
             "not a compressed file"),
            ("record names no entry", put(index_at, 99), None,
             "chunk index of"),
            ("chunk data damaged", flip(data_at + second[1] // 2),
             "libbig.so", "chunk 1 does not inflate"),
        ]
        with open(self.exe, "rb") as f:
            raw = f.read()
        for what, change, name, message in cases:
            with self.subTest(what):
                damaged = self.write("damaged", change(raw))
                info = archive.read_archive(damaged)
                _, problems = archive.verify_entries(info)
                found = [(e.name if e else None, text)
                         for e, text in problems]
                self.assertTrue(any(n == name and message in text
                                    for n, text in found), found)
