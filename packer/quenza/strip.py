"""Copying shared libraries without what running them does not need."""

import shutil
import subprocess

from .source_file import copy_source


def strip_into(source, dest):
    """Copies a shared library without its debug sections and the symbols
    that linking against it does not need (its dynamic symbols stay, so
    dlsym and the loader see what they saw before); a plain copy when
    binutils' strip is missing or fails on the file."""
    strip = shutil.which("strip")
    if strip:
        done = subprocess.run([strip, "--strip-unneeded", "-o", dest, source],
                              stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        if done.returncode == 0:
            return
    copy_source(source, dest)
