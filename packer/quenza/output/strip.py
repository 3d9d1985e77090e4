"""Copying shared libraries without what running them does not need."""

import concurrent.futures
import hashlib
import os
import shutil
import subprocess
from typing import Iterable, Optional, Tuple

from quenza.base import cache
from quenza.base.source_file import blocks, copy_source, open_source


def strip_into(source: str, dest: str) -> None:
    """Copies a shared library without its debug sections and the symbols
    that linking against it does not need (its dynamic symbols stay, so
    dlsym and the loader see what they saw before); a plain copy when
    binutils' strip is missing or fails on the file. A library stripped by
    an earlier build is copied from the build cache."""
    strip = shutil.which("strip")
    if not strip:
        copy_source(source, dest)
        return
    store = cache.BuildCache("stripped")
    key = _key(source, strip)
    data = store.get(key) if key else None
    if data is not None:
        with open(dest, "wb") as f:
            f.write(data)
        return
    done = subprocess.run([strip, "--strip-unneeded", "-o", dest, source],
                          stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    if done.returncode != 0:
        copy_source(source, dest)
        return
    if key:
        with open(dest, "rb") as f:
            store.put(key, f.read())


def strip_all(pairs: Iterable[Tuple[str, str]]) -> None:
    """strip_into for each (source, dest), several at a time: each one is
    mostly a wait for the strip program or for the disk."""
    listed = list(pairs)
    workers = min(len(listed), os.cpu_count() or 1, 8)
    if workers < 2:
        for source, dest in listed:
            strip_into(source, dest)
        return
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        for done in [pool.submit(strip_into, *pair) for pair in listed]:
            done.result()


def _key(source: str, strip: str) -> Optional[str]:
    """The digest of the library's content and of the strip program."""
    h = hashlib.sha256()
    try:
        with open_source(source) as f:
            for block in blocks(f, source):
                h.update(block)
        tool = os.stat(strip)
    except OSError:
        return None
    return cache.digest(h.digest(), "--strip-unneeded", strip,
                        str(tool.st_size), str(tool.st_mtime_ns))
