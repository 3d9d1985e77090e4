"""The build cache: what earlier builds computed from a file's content
(compiled code, the imports found in it, a stripped library), kept under
$XDG_CACHE_HOME/quenza (or ~/.cache/quenza) so that a rebuild does the work
only for what changed.

Every key is a digest of the content it was computed from, of the
interpreter running the packer and of the packer's code that computed it,
so an entry is never stale: a changed file only misses. Entries are
written to a temporary name and renamed into place, so concurrent builds
never see a half-written one; each carries a digest of its own bytes, so a
damaged entry reads as a miss. The cache is an optimisation only: any
failure to read or write it leaves the build doing the work itself."""

import hashlib
import importlib.util
import os
import re
import sys
import tempfile
import time
import types
from typing import Iterator, List, NamedTuple, Optional, Tuple, Union

from quenza import QuenzaError

ENTRY_MAGIC = b"QNZC"
DIGEST_SIZE = 32
# Where the cache lives unless QUENZA_CACHE_DIR names another place; an
# empty QUENZA_CACHE_DIR turns the cache off.
CACHE_ENVIRONMENT = "QUENZA_CACHE_DIR"
# The most the cache keeps, in bytes or with a K, M or G suffix; after each
# build the entries used least recently go until it holds no more. 0 means
# no limit.
LIMIT_ENVIRONMENT = "QUENZA_CACHE_MAX"
DEFAULT_LIMIT = 2 << 30
# The one-file extraction cache (--onefile-cache) that shares the default
# root: not the build cache's.
APPS_DIRECTORY = "apps"
# An entry's file: KIND/xx/rest of a hex digest; and a temporary one being
# written.
_ENTRY_NAME = re.compile(r"^[0-9a-f]{2}/[0-9a-f]{16,}$|^[0-9a-f]{2}/\.new-")
# A temporary file this old is what a killed build left behind.
_ABANDONED_SECONDS = 3600
# Builds trim the cache at most this often: listing a cache of 100000
# entries takes most of a second, longer than a small build. The file's
# time says when one last did.
TRIM_INTERVAL = 600
TRIM_STAMP = ".trimmed"


def cache_root() -> Optional[str]:
    """The cache directory, or None when the cache is turned off."""
    chosen = os.environ.get(CACHE_ENVIRONMENT)
    if chosen is not None:
        return chosen or None
    base = os.environ.get("XDG_CACHE_HOME") or ""
    if not os.path.isabs(base):
        home = os.path.expanduser("~")
        if not os.path.isabs(home):
            return None
        base = os.path.join(home, ".cache")
    return os.path.join(base, "quenza")


def digest(*parts: Union[bytes, str]) -> str:
    """A hex digest of byte or text parts, each length-prefixed so that no
    two different lists of parts give the same digest."""
    h = hashlib.sha256()
    for part in parts:
        raw = part.encode("utf-8", "surrogateescape") \
            if isinstance(part, str) else part
        h.update(len(raw).to_bytes(8, "big"))
        h.update(raw)
    return h.hexdigest()


def interpreter_tag() -> str:
    """What makes compiled code and syntax trees of one interpreter differ
    from another's."""
    return digest(sys.version, importlib.util.MAGIC_NUMBER,
                  sys.implementation.cache_tag or "", sys.executable)


def packer_tag(*modules: types.ModuleType) -> str:
    """A digest of the source of the packer modules whose code computes
    an entry: editing the packer invalidates what it computed."""
    sources = []
    for module in modules:
        if module.__file__ is None:
            raise QuenzaError("module %s has no file" % module.__name__)
        with open(module.__file__, "rb") as f:
            sources.append(f.read())
    return digest(*sources)


class BuildCache:
    """One kind of entries ("code", "imports", ...) in the cache."""

    def __init__(self, kind: str, root: Optional[str] = None) -> None:
        root = cache_root() if root is None else root
        self.directory = os.path.join(root, kind) if root else None

    def get(self, key: str) -> Optional[bytes]:
        """The bytes stored under ``key``, or None (missing, unreadable,
        damaged)."""
        if self.directory is None:
            return None
        try:
            with open(_path(self.directory, key), "rb") as f:
                data = f.read()
        except OSError:
            return None
        head = len(ENTRY_MAGIC) + DIGEST_SIZE
        if len(data) < head or not data.startswith(ENTRY_MAGIC):
            return None
        payload = data[head:]
        if hashlib.sha256(payload).digest() != data[len(ENTRY_MAGIC):head]:
            return None
        try:
            # The time of last use, by which trim() keeps the entries
            # builds still use; access times are not kept on most mounts.
            os.utime(_path(self.directory, key))
        except OSError:
            pass
        return payload

    def put(self, key: str, payload: bytes) -> None:
        """Stores ``payload`` under ``key``; quietly does nothing when the
        cache cannot be written."""
        if self.directory is None:
            return
        path = _path(self.directory, key)
        try:
            _make_private_dirs(os.path.dirname(path))
            fd, temporary = tempfile.mkstemp(dir=os.path.dirname(path),
                                             prefix=".new-")
        except OSError:
            return
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(ENTRY_MAGIC + hashlib.sha256(payload).digest())
                f.write(payload)
            os.replace(temporary, path)
        except OSError:
            try:
                os.unlink(temporary)
            except OSError:
                pass


def _path(directory: str, key: str) -> str:
    return os.path.join(directory, key[:2], key[2:])


def _make_private_dirs(path: str) -> None:
    """Creates ``path`` and its missing parents readable by the user
    alone (os.makedirs gives the mode to the last one only)."""
    if os.path.isdir(path):
        return
    parent = os.path.dirname(path)
    if parent and parent != path:
        _make_private_dirs(parent)
    try:
        os.mkdir(path, 0o700)
    except FileExistsError:
        pass


class Entry(NamedTuple):
    path: str
    size: int
    last_used: float


def cache_limit() -> int:
    """The most bytes the build cache keeps (0: no limit): QUENZA_CACHE_MAX
    or the default. QuenzaError when the variable says no size."""
    text = os.environ.get(LIMIT_ENVIRONMENT, "").strip()
    if not text:
        return DEFAULT_LIMIT
    match = re.fullmatch(r"([0-9]+)\s*([KMG]?)i?B?", text, re.IGNORECASE)
    if not match:
        raise QuenzaError("%s=%s is not a size: give bytes, or a number "
                          "with K, M or G (such as 500M); 0 for no limit"
                          % (LIMIT_ENVIRONMENT, text))
    shift = {"": 0, "K": 10, "M": 20, "G": 30}[match.group(2).upper()]
    return int(match.group(1)) << shift


def entries(root: Optional[str] = None) -> Iterator[Entry]:
    """Every file of the build cache under ``root`` (default: the cache's),
    by the shape of its path alone, so that a QUENZA_CACHE_DIR holding other
    files too never has them counted or removed."""
    root = cache_root() if root is None else root
    if not root:
        return
    try:
        kinds = sorted(os.listdir(root))
    except OSError:
        return
    for kind in kinds:
        if kind == APPS_DIRECTORY:
            continue
        for top, dirs, names in os.walk(os.path.join(root, kind)):
            dirs[:] = [] if top != os.path.join(root, kind) else dirs
            for name in names:
                path = os.path.join(top, name)
                if not _ENTRY_NAME.match(os.path.basename(top) + "/" + name):
                    continue
                try:
                    status = os.lstat(path)
                except OSError:
                    continue
                if os.path.isfile(path) and not os.path.islink(path):
                    yield Entry(path, status.st_size, status.st_mtime)


def trim(limit: Optional[int] = None, root: Optional[str] = None
         ) -> Tuple[int, int]:
    """Removes the entries used least recently until the cache holds at
    most ``limit`` bytes (default: cache_limit(); 0 keeps everything), and
    temporary files a killed build left. Returns (files removed, bytes
    freed). A concurrent build that loses an entry only misses it."""
    limit = cache_limit() if limit is None else limit
    found = list(entries(root))
    old = time.time() - _ABANDONED_SECONDS
    abandoned = [e for e in found if os.path.basename(e.path).startswith(
        ".new-") and e.last_used < old]
    kept = sorted((e for e in found if e not in abandoned),
                  key=lambda e: e.last_used)
    total = sum(e.size for e in kept)
    going: List[Entry] = list(abandoned)
    while limit and total > limit and kept:
        entry = kept.pop(0)
        going.append(entry)
        total -= entry.size
    return remove(going)


def trim_now_and_then(limit: int, root: Optional[str] = None) -> None:
    """trim(limit) when no build has in the last TRIM_INTERVAL seconds;
    quietly nothing when the cache cannot be written."""
    root = cache_root() if root is None else root
    if not root or not os.path.isdir(root):
        return
    stamp = os.path.join(root, TRIM_STAMP)
    try:
        if time.time() - os.stat(stamp).st_mtime < TRIM_INTERVAL:
            return
    except OSError:
        pass
    try:
        # Touched first, so that builds ending together trim once.
        with open(stamp, "ab"):
            pass
        os.utime(stamp)
    except OSError:
        return
    trim(limit, root)


def remove(going: List[Entry]) -> Tuple[int, int]:
    """Removes the entries ``going`` that begin as the cache writes them;
    (files removed, bytes freed)."""
    removed = freed = 0
    for entry in going:
        try:
            if not _is_written_entry(entry):
                continue
            os.unlink(entry.path)
        except OSError:
            continue
        removed += 1
        freed += entry.size
    return removed, freed


def _is_written_entry(entry: Entry) -> bool:
    """True when the file starts as put() writes (a temporary one may be
    empty yet): what else matches an entry's name is never removed."""
    with open(entry.path, "rb") as f:
        head = f.read(len(ENTRY_MAGIC))
    return head == ENTRY_MAGIC or (
        not head and os.path.basename(entry.path).startswith(".new-"))
