"""Shared helpers of the packer tests: the packer on sys.path, scratch
directories, a stand-in bootloader and small application trees."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
PACKER_DIR = os.path.join(SOURCE_DIR, "packer")
QUENZA = os.path.join(SOURCE_DIR, "quenza")
if PACKER_DIR not in sys.path:
    sys.path.insert(0, PACKER_DIR)

FAKE_BOOTLOADER = b"\x7fELF stand-in bootloader\n"


class ScratchTestCase(unittest.TestCase):
    """A test with a fresh directory ``self.tmp``, removed afterwards."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quenza-packer-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def write(self, relative, content, mode=0o644):
        path = self.path(*relative.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)
        os.chmod(path, mode)
        return path

    def fake_bootloader(self):
        return self.write("boot/quenza-boot", FAKE_BOOTLOADER, 0o755)


def real_bootloader():
    """A built quenza-boot, or None: $QUENZA_BOOT, else a build of this
    checkout."""
    candidates = [os.environ.get("QUENZA_BOOT", "")] + [
        os.path.join(SOURCE_DIR, "build", d, "quenza-boot")
        for d in ("release", "h5")]
    for path in candidates:
        if path and os.access(path, os.X_OK):
            return path
    return None


def run(command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True,
                          timeout=300, **kwargs)
