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
