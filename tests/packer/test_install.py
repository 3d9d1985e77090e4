"""Installed, the command packs from any directory with no checkout:
`cmake --install BUILD --prefix PREFIX` into a temporary prefix, and the
Debian package that CPack builds, checked with dpkg-deb and unpacked."""

import glob
import os
import shutil
import subprocess
import sys
import unittest

from packer_support import SOURCE_DIR, ScratchTestCase, run
from quenza import __version__

BUILD_DIR = os.environ.get("QUENZA_BUILD_DIR") or os.path.join(
    SOURCE_DIR, "build", "release")
CONFIGURED = os.path.isfile(os.path.join(BUILD_DIR, "CPackConfig.cmake")) \
    and os.path.isfile(os.path.join(BUILD_DIR, "quenza-boot"))


@unittest.skipUnless(CONFIGURED, "no configured build in %s" % BUILD_DIR)
class InstalledCommandTest(ScratchTestCase):
    def pack_and_run(self, command):
        """Packs a small application with the installed ``command`` from a
        directory outside any checkout, and runs it."""
        self.write("elsewhere/app.py", "import json\nprint(json.dumps('ok'))\n")
        work = self.path("elsewhere")
        env = dict(os.environ, PATH="/usr/bin:/bin")
        done = run([command, "build", "-q", "--python", sys.executable,
                    "app.py"], cwd=work, env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, "dist/app\n")
        ran = run([os.path.join(work, "dist", "app")])
        self.assertEqual((ran.returncode, ran.stdout), (0, '"ok"\n'),
                         ran.stderr)
        version = run([command, "--version"])
        self.assertEqual(version.stdout, "quenza %s\n" % __version__)

    def test_install_into_a_prefix(self):
        prefix = self.path("prefix")
        done = run(["cmake", "--install", BUILD_DIR, "--prefix", prefix])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        for relative in ("bin/quenza", "lib/quenza/quenza-boot",
                         "lib/quenza/packer/quenza_main.py",
                         "lib/quenza/packer/quenza/command/cli.py",
                         "lib/quenza/packer/quenza/runtime/qnz_bootstrap.py"):
            self.assertTrue(os.path.isfile(os.path.join(prefix, relative)),
                            relative)
        self.assertEqual(glob.glob(os.path.join(prefix, "**", "__pycache__"),
                                   recursive=True), [])
        self.pack_and_run(os.path.join(prefix, "bin", "quenza"))

    @unittest.skipUnless(shutil.which("dpkg-deb"), "no dpkg-deb")
    def test_debian_package(self):
        out = self.path("deb")
        done = run(["cpack", "-G", "DEB", "-B", out, "--config",
                    os.path.join(BUILD_DIR, "CPackConfig.cmake")])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        package = os.path.join(out, "quenza_%s_amd64.deb" % __version__)
        self.assertTrue(os.path.isfile(package), os.listdir(out))
        fields = run(["dpkg-deb", "-f", package, "Package", "Version",
                      "Architecture", "Depends", "Recommends"]).stdout
        self.assertIn("Package: quenza\nVersion: %s\nArchitecture: amd64\n"
                      % __version__, fields)
        depends = fields.split("Depends: ", 1)[1].splitlines()[0]
        self.assertRegex(depends, r"(^|, )python3 \(>= 3\.8\)(,|$)")
        self.assertRegex(depends, r"(^|, )libc6 \(>= 2\.\d+\)(,|$)")
        self.assertIn("Recommends: libpython3.11, binutils", fields)
        listing = run(["dpkg-deb", "-c", package]).stdout
        files = {line.split()[-1] for line in listing.splitlines()}
        for path in ("./usr/bin/quenza", "./usr/lib/quenza/quenza-boot",
                     "./usr/lib/quenza/packer/quenza_main.py",
                     "./usr/lib/quenza/packer/quenza/pipeline/build.py"):
            self.assertIn(path, files)
        self.assertFalse([f for f in files if "__pycache__" in f
                          or f.endswith(".pyc")])
        self.assertFalse([f for f in files if not f.startswith("./usr/")])
        # Unpacked anywhere, it works as installed.
        root = self.path("root")
        subprocess.run(["dpkg-deb", "-x", package, root], check=True)
        self.pack_and_run(os.path.join(root, "usr", "bin", "quenza"))


if __name__ == "__main__":
    unittest.main()
