"""The bootloader the command line uses when none is given: the one
installed inside the package (quenza/quenza-boot, where pip puts it), else
the one installed beside the packer (PREFIX/lib/quenza/quenza-boot beside
PREFIX/lib/quenza/packer), else this checkout's, built when missing. The
library takes the bootloader's path as an input and never builds anything
itself."""

import os
import subprocess
import sys

from quenza import PACKER_DIR, QuenzaError

REPO_DIR = os.path.dirname(PACKER_DIR)
PACKAGE_BOOTLOADER = os.path.join(PACKER_DIR, "quenza", "quenza-boot")
INSTALLED_BOOTLOADER = os.path.join(REPO_DIR, "quenza-boot")


def default_bootloader() -> str:
    """The installed bootloader, or this checkout's."""
    for path in (PACKAGE_BOOTLOADER, INSTALLED_BOOTLOADER):
        if os.path.isfile(path):
            return path
    if not os.path.isfile(os.path.join(REPO_DIR, "CMakeLists.txt")):
        raise QuenzaError("no bootloader beside the packer (%s) and no "
                          "checkout to build one in: reinstall quenza or "
                          "give --bootloader" % INSTALLED_BOOTLOADER)
    return checkout_bootloader()


def checkout_bootloader() -> str:
    """build/release/quenza-boot of this checkout, built with cmake when it
    is missing."""
    build_dir = os.path.join(REPO_DIR, "build", "release")
    path = os.path.join(build_dir, "quenza-boot")
    if os.path.isfile(path):
        return path
    print("quenza: building the bootloader in %s" % build_dir,
          file=sys.stderr)
    commands = [
        ["cmake", "-S", REPO_DIR, "-B", build_dir,
         "-DCMAKE_BUILD_TYPE=Release", "-DQUENZA_TESTS=OFF"],
        ["cmake", "--build", build_dir, "--target", "quenza-boot", "-j"],
    ]
    for command in commands:
        try:
            done = subprocess.run(command, stdout=sys.stderr)
        except OSError as e:
            raise QuenzaError("cannot run %s: %s" % (command[0], e.strerror))
        if done.returncode != 0:
            raise QuenzaError("building the bootloader failed: %s"
                              % " ".join(command))
    if not os.path.isfile(path):
        raise QuenzaError("bootloader missing after the build: %s" % path)
    return path
