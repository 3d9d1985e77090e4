"""The lean payload: extension modules only for what something collected
imports, and every packed codec with what it needs."""

import io
import os
import sys
import unittest
import zipfile

import packer_support
from packer_support import ScratchTestCase, real_bootloader, run
from quenza.collection import collect
from quenza.output import report
from quenza.pipeline.build import build
from quenza.pipeline.assemble import make_bundle
from quenza.collection.hooks import Wanted
from quenza.options.build_options import BuildOptions

CJK = ("_codecs_jp", "_multibytecodec")


def available(*extensions):
    return all(collect.extension_module(e) is not None for e in extensions)


class LeanCollectionTest(ScratchTestCase):
    def collected(self, source, **wanted):
        script = self.write("app/main.py", source)
        found = collect.collect(script, wanted=Wanted(**wanted))
        names = {m.name for m in found.modules} | \
            {e.name for e in found.extensions}
        return found, names

    def test_hello_packs_no_extension_module_but_zlib(self):
        found, names = self.collected("print('hello')\n")
        self.assertEqual([e.name for e in found.extensions],
                         ["zlib"] if available("zlib") else [])
        # every codec that needs nothing more than start-up is there
        for codec in ("encodings.cp1252", "encodings.koi8_r",
                      "encodings.utf_16", "encodings.punycode",
                      "encodings.zlib_codec"):
            self.assertIn(codec, names)
        self.assertNotIn("encodings.shift_jis", names)
        if sys.version_info < (3, 14):
            self.assertNotIn("warnings", names)
        else:
            # codecs.open() warns that it is deprecated, so warnings comes
            # with codecs; its code (in _py_warnings) is taken like start-up
            # takes it, without what its functions import
            self.assertTrue({"warnings", "_py_warnings"} <= names, names)
        self.assertFalse({"traceback", "linecache", "tracemalloc"} & names)
        left_out = dict(found.codecs_left_out)
        self.assertEqual(left_out["encodings.shift_jis"][:2], list(CJK))
        self.assertIn("encodings.shift_jis", report.text(found))

    def test_what_brings_a_codec_that_needs_more(self):
        cases = [
            # (source, codecs expected, extension modules expected)
            ("b'x'.decode('Shift-JIS')\n",
             ["encodings.shift_jis", "encodings.euc_jp"], CJK),
            ("import codecs\ncodecs.lookup('sjis')\n",
             ["encodings.shift_jis"], CJK),
            ("import bz2\n", ["encodings.bz2_codec"], ("_bz2",)),
            ("import socket\n", ["encodings.idna"], ("unicodedata",)),
            ("import binascii\n", ["encodings.hex_codec"], ("binascii",)),
        ]
        for source, codecs, extensions in cases:
            with self.subTest(source=source):
                _, names = self.collected(source)
                for codec in codecs:
                    self.assertIn(codec, names)
                if available(*extensions):
                    self.assertTrue(set(extensions) <= names, names)
                if "bz2" not in names:  # which brings most of the library
                    self.assertNotIn("encodings.big5", names)

    def test_codec_asked_for_by_name(self):
        _, names = self.collected("print(1)\n",
                                  hidden_imports=["encodings.big5"])
        self.assertIn("encodings.big5", names)
        if available("_codecs_tw"):
            self.assertIn("_codecs_tw", names)

    def test_warning_options_put_warnings_in_the_base_library(self):
        self.write("app/main.py", "print(1)\n")
        for options, expected in ((["W ignore"], True), (["X dev"], True),
                                  (["u"], False)):
            with self.subTest(options=options):
                bundle = make_bundle(BuildOptions(
                    script=self.path("app", "main.py"),
                    python_options=options))
                [base] = [f for f in bundle.files
                          if f.dest == "base_library.zip"]
                with zipfile.ZipFile(io.BytesIO(base.data)) as zf:
                    self.assertEqual("warnings.pyc" in zf.namelist(),
                                     expected)


CODEC_APP = """\
import sys
print("\\u3042".encode("shift_jis").hex())
for name in sys.argv[1:]:
    try:
        print(name, "a".encode(name).hex())
    except LookupError as e:
        print(name, type(e).__name__)
"""


@unittest.skipIf(real_bootloader() is None, "no built quenza-boot")
class LeanRunTest(ScratchTestCase):
    def test_codecs_looked_up_at_run_time(self):
        if not available(*CJK):
            self.skipTest("no CJK codec modules in this interpreter")
        script = self.write("app/main.py", CODEC_APP)
        options = BuildOptions(script=script, distpath=self.path("dist"),
                               bootloader=real_bootloader(),
                               python_options=["W ignore"])
        found = collect.collect(script, wanted=Wanted(startup_warnings=True))
        # a codec whose modules nothing collected imports
        absent = [name for name, needs in found.codecs_left_out
                  if "_multibytecodec" in needs][0].split(".")[1]
        done = run([build(options), "euc_jp", "cp1252", absent])
        self.assertEqual(done.returncode, 0, done.stderr)
        # euc_jp shares shift_jis's modules; cp1252 needs nothing
        self.assertEqual(done.stdout.split("\n")[:4],
                         ["82a0", "euc_jp 61", "cp1252 61",
                          absent + " LookupError"])


if __name__ == "__main__":
    unittest.main()
