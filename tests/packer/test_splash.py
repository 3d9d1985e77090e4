"""The packer's side of the splash screen: the bytes of the 'l' entry as the
bootloader reads them, the Tcl/Tk files it adds, and the user's mistakes.
(What the bootloader makes of it is in tests/e2e/test_splash.py.)"""

import os
import struct
import sys
import unittest

from packer_support import QUENZA, ScratchTestCase, run

from quenza import QuenzaError
from quenza.output import splash
from quenza.output.bundle import Bundle, BundleFile
from quenza.pipeline.splash_files import add_splash

PNG = b"\x89PNG\r\n\x1a\n" + b"rest of a png"
GIF = b"GIF89a" + b"rest of a gif"


def name_field(payload, index):
    return payload[16 * index:16 * index + 16]


class ResourceBytesTest(unittest.TestCase):
    def test_header_blocks_and_requirements_where_the_bootloader_reads_them(self):
        payload = splash.encode_resource("wm withdraw .", b"IMAGE", ["a.so", "d/b.tcl"])
        self.assertEqual(name_field(payload, 0), b"libtcl8.6.so".ljust(16, b"\0"))
        self.assertEqual(name_field(payload, 1), b"libtk8.6.so".ljust(16, b"\0"))
        self.assertEqual(name_field(payload, 2), b"_tk_library".ljust(16, b"\0"))
        self.assertEqual(name_field(payload, 3), b"_splash".ljust(16, b"\0"))
        lengths_offsets = struct.unpack_from(">6I", payload, 64)
        blocks = [payload[offset:offset + length]
                  for length, offset in zip(lengths_offsets[0::2], lengths_offsets[1::2])]
        self.assertEqual(blocks, [b"wm withdraw .", b"IMAGE", b"a.so\0d/b.tcl\0"])
        self.assertEqual(len(payload), 88 + 13 + 5 + 13)

    def test_name_of_sixteen_bytes_fills_its_field_and_seventeen_is_refused(self):
        payload = splash.encode_resource("", b"", [], run_dir_name="r" * 16)
        self.assertEqual(name_field(payload, 3), b"r" * 16)
        self.assertEqual(name_field(payload, 2), b"_tk_library".ljust(16, b"\0"))
        with self.assertRaises(QuenzaError):
            splash.encode_resource("", b"", [], tk_library_dir_name="t" * 17)

    def test_bad_requirement_names_are_refused(self):
        for name in ("", "a\0b"):
            with self.subTest(name=name), self.assertRaises(QuenzaError):
                splash.encode_resource("", b"", [name])


class BundleTest(ScratchTestCase):
    def fake_tcltk(self):
        found = {"tcl_library": self.write("lib/libtcl8.6.so", b"tcl"),
                 "tk_library": self.write("lib/libtk8.6.so", b"tk")}
        for relative in ("tk.tcl", "button.tcl", "ttk/ttk.tcl", "ttk/fonts.tcl",
                         "tkAppInit.c", "images/logo.gif", "msgs/de.msg"):
            self.write("tk8.6/" + relative, "# " + relative)
        found["tk_script_dir"] = self.path("tk8.6")
        return found

    def test_requirements_are_the_files_added_and_the_entry_comes_last(self):
        bundle = Bundle(python_version=312, python_library="libpython3.12.so.1.0")
        bundle.files.append(BundleFile("libtcl8.6.so", source="/elsewhere"))
        image = self.write("splash.gif", GIF)
        add_splash(bundle, image, **self.fake_tcltk())

        added = [(f.dest, f.binary) for f in bundle.files]
        self.assertEqual(added, [
            ("libtcl8.6.so", False),       # already there: kept, not doubled
            ("libtk8.6.so", True),
            ("_tk_library/button.tcl", False), ("_tk_library/tk.tcl", False),
            ("_tk_library/ttk/fonts.tcl", False), ("_tk_library/ttk/ttk.tcl", False)])
        entry = bundle.entries[-1]
        self.assertEqual(entry.type_code, "l")
        self.assertIsNone(entry.compress_level)
        resource = splash.decode_resource(entry.data)
        self.assertEqual(resource["requirements"], ["libtcl8.6.so"] + [d for d, _ in added[1:]])
        self.assertEqual(resource["image"], GIF)
        self.assertEqual(resource["script"], splash.DEFAULT_SCRIPT.encode())

    def test_user_script_replaces_the_default_byte_for_byte(self):
        bundle = Bundle(python_version=312, python_library="libpython3.12.so.1.0")
        script = self.write("mine.tcl", b"puts \xc3\xa9\nexit\n")
        add_splash(bundle, self.write("s.png", PNG), script, **self.fake_tcltk())
        self.assertEqual(splash.decode_resource(bundle.entries[-1].data)["script"],
                         b"puts \xc3\xa9\nexit\n")


class CommandLineTest(ScratchTestCase):
    def test_user_errors_exit_2_naming_the_file(self):
        script = self.write("app/main.py", "print(1)\n")
        boot = self.write("boot/quenza-boot", b"\x7fELF", 0o755)
        text = self.write("notes.txt", "not an image")
        png = self.write("s.png", PNG)
        common = ["build", "--bootloader", boot, "--distpath", self.path("dist")]
        cases = [
            (["--splash", text], "notes.txt"),
            (["--splash", self.path("missing.png")], "missing.png"),
            (["--splash", png, "--splash-script", self.path("missing.tcl")], "missing.tcl"),
            (["--splash-script", self.write("s.tcl", "exit")], "--splash"),
        ]
        for args, named in cases:
            with self.subTest(args=args):
                done = run([sys.executable, QUENZA] + common + args + [script])
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertTrue(done.stderr.startswith("quenza: error: "), done.stderr)
                self.assertIn(named, done.stderr)
        self.assertFalse(os.path.exists(self.path("dist", "main")))


if __name__ == "__main__":
    unittest.main()
