"""What the build tells about the payload: the report's largest parts with
the chain of imports that brought each and the option that leaves it out,
`--why NAME`, and what each start of a large one-file application
unpacks."""

import os
import re
import subprocess
import unittest

from packer_support import QUENZA, ScratchTestCase, real_bootloader

DEBIAN_PYTHON = "/usr/bin/python3.11"
PART_LINE = re.compile(r"^ ?(\d+)\. +([\d.]+) (MiB|KiB|bytes)  (\S+) \((\w+)\): "
                       r"(.*)$")
UNITS = {"MiB": 1 << 20, "KiB": 1 << 10, "bytes": 1}


def quenza_build(*args, cwd=None):
    return subprocess.run(["python3", QUENZA, "build"] + list(args),
                          capture_output=True, text=True, timeout=900,
                          cwd=cwd)


@unittest.skipIf(real_bootloader() is None, "no built quenza-boot")
class LargestPartsTest(ScratchTestCase):
    def setUp(self):
        super().setUp()
        check = subprocess.run([DEBIAN_PYTHON, "-c", "import requests"],
                               capture_output=True) \
            if os.access(DEBIAN_PYTHON, os.X_OK) else None
        if check is None or check.returncode != 0:
            self.skipTest("%s with requests is needed (scripts/setup.sh)"
                          % DEBIAN_PYTHON)

    def test_report_and_why_on_a_real_build(self):
        script = self.write("app/fetch.py", "import requests\n"
                            "print(requests.__version__)\n")
        whys = ["http.client", "libssl.so.3", "cryptography", "no_such_mod"]
        done = quenza_build("--python", DEBIAN_PYTHON, "--bootloader",
                            real_bootloader(), "--distpath",
                            self.path("dist"), script,
                            *sum((["--why", w] for w in whys), []))
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(self.path("dist", "fetch-report.txt")) as f:
            lines = f.read().splitlines()
        parts = [PART_LINE.match(line) for line in lines]
        parts = [m for m in parts if m]
        self.assertEqual([int(m.group(1)) for m in parts], list(range(1, 11)))
        sizes = [float(m.group(2)) * UNITS[m.group(3)] for m in parts]
        self.assertEqual(sizes, sorted(sizes, reverse=True))
        chains = {m.group(4): (m.group(5), m.group(6).split(" -> "))
                  for m in parts}
        kind, chain = chains["libpython3.11.so.1.0"]
        self.assertEqual((kind, chain[-1]), ("library", "libpython3.11.so.1.0"))
        # every other part was brought by the script, and each chain ends
        # with the part it explains
        for name, (kind, chain) in chains.items():
            with self.subTest(part=name):
                self.assertEqual(chain[-1], name)
                if name != "libpython3.11.so.1.0":
                    self.assertEqual(chain[0], "fetch.py")
        for at, line in enumerate(lines):
            found = PART_LINE.match(line)
            if found and found.group(4) != "libpython3.11.so.1.0":
                self.assertRegex(lines[at + 1],
                                 r"leave it out: --exclude-module \S+")
        why = dict(re.findall(r"^quenza: why (\S+): (.*)$", done.stderr,
                              re.MULTILINE))
        self.assertEqual(sorted(why), sorted(whys))
        for name in ("http.client", "libssl.so.3"):
            chain = why[name].split(" -> ")
            self.assertEqual((chain[0], chain[-1]), ("fetch.py", name))
        self.assertIn("_ssl", why["libssl.so.3"].split(" -> "))
        self.assertIn("not followed", why["cryptography"])
        self.assertTrue(why["no_such_mod"].startswith("not carried"))


class LargeOneFileTest(ScratchTestCase):
    def test_large_one_file_says_what_each_start_unpacks(self):
        data = self.write("app/blob.bin", os.urandom(56 * 1000 * 1000))
        script = self.write("app/main.py", "print('hi')\n")
        boot = self.fake_bootloader()
        cases = [
            # (options, says it)
            (["--add-data", data + ":blob.bin", "--compress", "0"], True),
            (["--add-data", data + ":blob.bin", "--compress", "0",
              "--onefile-cache"], False),
            ([], False),
        ]
        for options, says in cases:
            with self.subTest(options=options):
                done = quenza_build("--bootloader", boot, "--distpath",
                                    self.path("dist"), script, *options)
                self.assertEqual(done.returncode, 0, done.stderr)
                said = re.search(r"each start of \S+ unpacks ([\d.]+) MiB in "
                                 r"\d+ files, about ([\d.]+) s on this "
                                 r"machine \(measured by unpacking .*"
                                 r"--onefile-cache .* --onedir",
                                 done.stderr)
                self.assertEqual(said is not None, says, done.stderr)
                if said:
                    self.assertGreater(float(said.group(1)), 53)
                    self.assertGreater(float(said.group(2)), 0)


if __name__ == "__main__":
    unittest.main()
