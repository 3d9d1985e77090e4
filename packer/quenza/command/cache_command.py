"""``quenza cache clear``: empties the per-user extraction cache that
applications built with --onefile-cache unpack into, as the bootloader
places it ($XDG_CACHE_HOME/quenza/apps, else ~/.cache/quenza/apps; the
packer's own build cache beside it is left alone)."""

import fcntl
import os
import re
import shutil
from typing import Mapping, Optional, Tuple

from quenza.format.names import ONEFILE_CACHE_DIGEST

# NAME-DIGEST, or the temporary .NAME-DIGEST.XXXXXX of an unfinished start.
_ENTRY = re.compile(r"^\.?(?P<name>[^/]+)-[0-9a-f]{8,64}(\.[A-Za-z0-9]{6})?$")
assert ONEFILE_CACHE_DIGEST <= 64


def cache_base(environ: Mapping[str, str] = os.environ) -> Optional[str]:
    """The cache's directory, or None when no variable names one."""
    xdg = environ.get("XDG_CACHE_HOME", "")
    if xdg.startswith("/"):
        return os.path.join(xdg, "quenza", "apps")
    home = environ.get("HOME", "")
    if home.startswith("/"):
        return os.path.join(home, ".cache", "quenza", "apps")
    return None


def clear_cache(name: Optional[str] = None,
                environ: Mapping[str, str] = os.environ) -> Tuple[int, int]:
    """Removes every cache entry (of the application ``name`` only, when
    given) that no running start holds a lock on; returns (removed, kept)."""
    base = cache_base(environ)
    removed = kept = 0
    if base is None or not os.path.isdir(base):
        return removed, kept
    for entry in sorted(os.listdir(base)):
        match = _ENTRY.match(entry)
        path = os.path.join(base, entry)
        if not match or (name is not None and match.group("name") != name):
            continue
        if os.path.islink(path) or not os.path.isdir(path):
            continue
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
        try:
            # A running start holds a shared lock on its directory.
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            shutil.rmtree(path)
            removed += 1
        except BlockingIOError:
            kept += 1
        finally:
            os.close(fd)
    return removed, kept
