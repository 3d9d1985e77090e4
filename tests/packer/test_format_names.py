"""The packer and the bootloader spell the archive's names alike: every
name of bootloader/archive/format_names.h (type codes, options, entry
names, environment variables, attributes of sys) has a twin of the same
name and value in quenza.format.names, and the types the header calls
extracted are the packer's EXTRACTED_TYPES. The signatures' fourth bytes,
which the bootloader keeps apart so that no whole signature is in its own
bytes, agree with the writer's signatures."""

import os
import re
import unittest

from packer_support import SOURCE_DIR
from quenza.format import archive, names

HEADER = os.path.join(SOURCE_DIR, "bootloader", "archive", "format_names.h")
STATUS_HEADER = os.path.join(SOURCE_DIR, "bootloader", "archive",
                             "archive_status.h")
CHAR = re.compile(r"^constexpr char (\w+) = '(.)';", re.M)
STRING = re.compile(r'^constexpr char (\w+)\[\] = "([^"]*)";', re.M)
BYTE = re.compile(r"^constexpr unsigned char (\w+) = 0x([0-9A-Fa-f]{2});",
                  re.M)
EXTRACTED = re.compile(r"type_is_extracted\(char type_code\) \{(.*?)\}",
                       re.S)
# The file types, which type_is_extracted names through type_is_file.
FILE_TYPES = re.compile(r"type_is_file\(char type_code\) \{(.*?)\}", re.S)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def header_names(text):
    """{name: value} of the header's character and string constants."""
    return dict(CHAR.findall(text) + STRING.findall(text))


class FormatNamesTest(unittest.TestCase):
    def test_every_name_of_the_header_has_a_twin_spelled_alike(self):
        found = header_names(read(HEADER))
        self.assertGreater(len(found), 30, "the header's names not read")
        for name, value in sorted(found.items()):
            with self.subTest(name=name):
                self.assertEqual(getattr(names, name, None), value)

    def test_the_extracted_types_agree(self):
        body = EXTRACTED.search(read(HEADER)).group(1)
        if "type_is_file(" in body:
            body += FILE_TYPES.search(read(HEADER)).group(1)
        constants = header_names(read(HEADER))
        header_types = {constants[n] for n in re.findall(r"TYPE_\w+", body)}
        self.assertEqual(header_types, set(names.EXTRACTED_TYPES))

    def test_signatures_agree_in_their_fourth_byte(self):
        found = {n: int(v, 16) for n, v in BYTE.findall(read(STATUS_HEADER))}
        self.assertEqual(found["COOKIE_SIGNATURE_BYTE"],
                         archive.COOKIE_SIGNATURE[3])
        self.assertEqual(found["SIDE_LOAD_SIGNATURE_BYTE"],
                         archive.SIDE_LOAD_SIGNATURE[3])


if __name__ == "__main__":
    unittest.main()
