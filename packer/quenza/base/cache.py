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
import sys
import tempfile
import types
from typing import Optional, Union

from quenza import QuenzaError

ENTRY_MAGIC = b"QNZC"
DIGEST_SIZE = 32
# Where the cache lives unless QUENZA_CACHE_DIR names another place; an
# empty QUENZA_CACHE_DIR turns the cache off.
CACHE_ENVIRONMENT = "QUENZA_CACHE_DIR"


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
