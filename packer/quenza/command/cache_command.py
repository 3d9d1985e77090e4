"""``quenza cache``: what this user's two caches hold, and ``quenza cache
clear``, which empties either: the packer's build cache (quenza.base.cache)
and the extraction cache that applications built with --onefile-cache
unpack into, as the bootloader places it ($XDG_CACHE_HOME/quenza/apps,
else ~/.cache/quenza/apps)."""

import fcntl
import os
import re
import shutil
from typing import List, Mapping, Optional, Tuple

from quenza.base import cache
from quenza.base.progress import format_size, plural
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


def _app_entries(base: Optional[str]) -> List[Tuple[str, bool]]:
    """(path, complete) of each directory of the extraction cache: an
    application's, or the temporary one of an unfinished start."""
    if base is None or not os.path.isdir(base):
        return []
    found = []
    for entry in sorted(os.listdir(base)):
        path = os.path.join(base, entry)
        if _ENTRY.match(entry) and os.path.isdir(path) and \
                not os.path.islink(path):
            found.append((path, not entry.startswith(".")))
    return found


def _tree_size(path: str) -> int:
    total = 0
    for top, _, names in os.walk(path):
        for name in names:
            try:
                total += os.lstat(os.path.join(top, name)).st_size
            except OSError:
                pass
    return total


def describe(environ: Mapping[str, str] = os.environ) -> List[str]:
    """What ``quenza cache`` prints: one line per cache."""
    root = cache.cache_root()
    if root is None:
        lines = ["build cache: off (%s is empty)" % cache.CACHE_ENVIRONMENT]
    else:
        found = list(cache.entries(root))
        limit = cache.cache_limit()
        lines = ["build cache %s: %s, %s (at most %s, %s)" % (
            root, plural(len(found), "entry"),
            format_size(sum(e.size for e in found)),
            format_size(limit) if limit else "no limit",
            cache.LIMIT_ENVIRONMENT)]
    base = cache_base(environ)
    apps = _app_entries(base)
    lines.append("extraction cache %s: %s, %s" % (
        base or "(no HOME or XDG_CACHE_HOME)",
        plural(sum(1 for _, complete in apps if complete), "application"),
        format_size(sum(_tree_size(path) for path, _ in apps))))
    return lines


def clear_build_cache() -> Tuple[int, int]:
    """Removes every entry of the build cache; (files, bytes)."""
    return cache.remove(list(cache.entries()))
