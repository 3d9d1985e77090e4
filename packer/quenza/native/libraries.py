"""Finding the shared libraries that the packed ELF files need, the way the
dynamic loader would find them on this machine, so that the application can
carry them: for each DT_NEEDED name, the run paths of the file that needs it
(DT_RPATH of it and of the files that loaded it, when it has no DT_RUNPATH;
else its DT_RUNPATH), then the loader cache, then the default directories.
LD_LIBRARY_PATH is not looked at: it describes the machine of the build, not
what the application is made of.

The C library and what comes with it (libc, libm, libpthread, the loader
itself, ...) are never carried: they belong to the system the application
runs on, and a libc newer than that system's loader cannot even start. The
newest GLIBC_ symbol version the packed files need says which systems are
new enough."""

import os
import platform
import re
import struct
import subprocess
import sysconfig
from dataclasses import dataclass, field
from typing import (Container, Dict, Iterable, List, Mapping, Match, Optional,
                    Sequence, Set, Tuple)

from quenza import QuenzaError
from quenza.native import elf

LOADER_CACHE = "/etc/ld.so.cache"

# glibc's own libraries (Debian's libc6 package holds exactly these), and
# libgcc_s, which glibc itself loads for thread cancellation and which every
# system that runs glibc programs has. libcrypt is not among them: on current
# systems it comes from libxcrypt, a library of its own.
SYSTEM_LIBRARIES = frozenset((
    "libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1",
    "libutil.so.1", "libresolv.so.2", "libnsl.so.1", "libanl.so.1",
    "libBrokenLocale.so.1", "libmvec.so.1", "libthread_db.so.1",
    "libc_malloc_debug.so.0", "libmemusage.so", "libpcprofile.so",
    "libgcc_s.so.1",
))
# The loader (ld-linux-x86-64.so.2, ld-linux-aarch64.so.1, ld64.so.2, ...)
# and name-service modules, which the system's nsswitch.conf chooses.
SYSTEM_PATTERN = re.compile(r"(ld-linux[^/]*|ld64|ld)\.so\.\d+|libnss_[^/]*")


def is_system_library(name: str) -> bool:
    return name in SYSTEM_LIBRARIES or bool(SYSTEM_PATTERN.fullmatch(name))


@dataclass
class Library:
    name: str         # the DT_NEEDED name it is carried under
    path: str         # where it was found
    needed_by: str    # "packed file -> library -> ..." that needs it


@dataclass
class Resolution:
    libraries: List[Library] = field(default_factory=list)
    # newest GLIBC_ version needed, as a tuple, and who needs it
    glibc: Optional[Tuple[int, ...]] = None
    glibc_needed_by: Optional[str] = None
    # What the files that resolve() takes as optional need and is missing,
    # as the error would say it
    not_found: List[str] = field(default_factory=list)


def multiarch() -> str:
    return sysconfig.get_config_var("MULTIARCH") or ""


def default_directories() -> List[str]:
    """Where the loader looks last: the multiarch directories, then the
    64-bit and plain ones."""
    dirs: List[str] = []
    if multiarch():
        dirs += ["/lib/" + multiarch(), "/usr/lib/" + multiarch()]
    if struct.calcsize("P") == 8:
        dirs += ["/lib64", "/usr/lib64"]
    return dirs + ["/lib", "/usr/lib"]


CACHE_MAGIC_OLD = b"ld.so-1.7.0"
CACHE_MAGIC_NEW = b"glibc-ld.so.cache1.1"
CACHE_HEADER_NEW = struct.Struct("<20sII4xI12x")  # magic, nlibs, len_strings
CACHE_ENTRY_NEW = struct.Struct("<iIIIQ")       # flags key value os hwcap
CACHE_ENTRY_OLD_SIZE = 12


def parse_loader_cache(data: bytes) -> Optional[List[Tuple[str, str]]]:
    """[(library name, path)] of an ld.so.cache file in its order (the order
    the loader prefers), or None when the format is not known. Offsets of
    names count from the start of the new-format header."""
    start = 0
    if data.startswith(CACHE_MAGIC_OLD):
        count, = struct.unpack_from("<I", data, 12)
        start = 16 + count * CACHE_ENTRY_OLD_SIZE
        start = (start + 7) & ~7
    if data[start:start + len(CACHE_MAGIC_NEW)] != CACHE_MAGIC_NEW:
        return None
    _, count, _, _ = CACHE_HEADER_NEW.unpack_from(data, start)
    entries: List[Tuple[str, str]] = []
    position = start + CACHE_HEADER_NEW.size
    for _ in range(count):
        if position + CACHE_ENTRY_NEW.size > len(data):
            return None
        _, key, value, _, _ = CACHE_ENTRY_NEW.unpack_from(data, position)
        position += CACHE_ENTRY_NEW.size
        entries.append((_cache_string(data, start + key),
                        _cache_string(data, start + value)))
    return entries


def _cache_string(data: bytes, offset: int) -> str:
    end = data.find(b"\0", offset)
    if end < 0:
        raise ValueError("unterminated name in the loader cache")
    return os.fsdecode(data[offset:end])


def loader_cache_from_ldconfig() -> List[Tuple[str, str]]:
    """The same list from `ldconfig -p`, for a cache format this module does
    not read; empty when ldconfig is missing."""
    try:
        done = subprocess.run(["ldconfig", "-p"], capture_output=True,
                              text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return []
    entries: List[Tuple[str, str]] = []
    for line in done.stdout.splitlines():
        name, arrow, path = line.strip().partition(" => ")
        if arrow:
            entries.append((name.split(" (")[0], path))
    return entries


def read_loader_cache(path: str = LOADER_CACHE) -> Dict[str, List[str]]:
    """{name: [paths]} of the loader cache at ``path``."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return {}
    try:
        entries = parse_loader_cache(data)
    except (ValueError, struct.error):
        entries = None
    if entries is None:
        entries = loader_cache_from_ldconfig() if path == LOADER_CACHE else []
    cache: Dict[str, List[str]] = {}
    for name, found in entries:
        cache.setdefault(name, []).append(found)
    return cache


def _kind(path: str) -> Optional[Tuple[int, int]]:
    """(class, machine) of an ELF file, or None."""
    try:
        with open(path, "rb") as f:
            head = f.read(20)
    except OSError:
        return None
    if len(head) < 20 or not elf.is_elf(head):
        return None
    order = "<" if head[5] == elf.ELFDATA2LSB else ">"
    return (head[4], struct.unpack_from(order + "H", head, 18)[0])


class Resolver:
    """Looks libraries up as the dynamic loader would."""

    def __init__(self, cache_path: str = LOADER_CACHE,
                 directories: Optional[List[str]] = None) -> None:
        self.cache_path = cache_path
        self.cache = read_loader_cache(cache_path)
        self.directories = directories if directories is not None \
            else default_directories()

    def expand(self, paths: Iterable[str], origin: str) -> List[str]:
        """A run path's directories with $ORIGIN, $LIB and $PLATFORM
        replaced (also in the ${NAME} form)."""
        lib = "lib/" + multiarch() if multiarch() else \
            ("lib64" if struct.calcsize("P") == 8 else "lib")
        values = {"ORIGIN": origin, "LIB": lib,
                  "PLATFORM": platform.machine()}

        def substitute(match: Match[str]) -> str:
            return values[match.group(1) or match.group(2)]
        pattern = re.compile(r"\$(?:\{(ORIGIN|LIB|PLATFORM)\}|"
                             r"(ORIGIN|LIB|PLATFORM)\b)")
        return [pattern.sub(substitute, p) for p in paths]

    def candidates(self, name: str,
                   requester: "_Loaded") -> List[Optional[str]]:
        """(directories searched, in order) for ``name`` needed by the
        _Loaded ``requester``; the cache comes between run paths and the
        default directories, marked by None."""
        dirs: List[Optional[str]] = []
        if not requester.info.has_runpath:
            dirs += requester.rpath_chain
        dirs += self.expand(requester.info.runpath, requester.origin)
        dirs.append(None)
        dirs += self.directories
        return dirs

    def find(self, name: str, requester: "_Loaded") -> Optional[str]:
        """Path of ``name`` for ``requester``, or None."""
        kind = requester.info.kind
        if "/" in name:
            return name if _kind(name) == kind else None
        for directory in self.candidates(name, requester):
            paths = self.cache.get(name, []) if directory is None else \
                [os.path.join(directory, name)]
            for path in paths:
                if _kind(path) == kind:
                    return path
        return None

    def searched(self, requester: "_Loaded") -> str:
        parts = []
        dirs = [d for d in self.candidates("", requester) if d is not None]
        if dirs:
            parts.append(", ".join(dirs))
        parts.append("the loader cache " + self.cache_path)
        return "; ".join(parts)


@dataclass
class _Loaded:
    """One ELF file in the tree of what loads what."""
    path: str
    label: str                 # "packed file -> library -> ...": how it came in
    info: elf.ElfInfo
    rpath_chain: List[str]     # its DT_RPATH, then its loaders'
    optional: bool = False     # only optional packed files need it

    @property
    def origin(self) -> str:
        return os.path.dirname(os.path.abspath(self.path))


def _load(path: str, label: str, parent_chain: Iterable[str],
          resolver: Resolver) -> Optional[_Loaded]:
    info = elf.read_file(path)
    if info is None:
        return None
    origin = os.path.dirname(os.path.abspath(path))
    chain = resolver.expand(info.rpath, origin) + list(parent_chain)
    return _Loaded(path, label, info, chain)


def resolve(files: Sequence[Tuple[str, str]], provided: Container[str] = (),
            resolver: Optional[Resolver] = None,
            optional: Container[str] = ()) -> Resolution:
    """Resolution for ``files``, [(label, path)] of the ELF files being
    packed (non-ELF files are passed over). ``provided`` names libraries the
    application already carries (libpython). Raises QuenzaError naming
    every library that cannot be found and what needs it, except for what
    only the files labelled in ``optional`` need (libraries a package may
    load by path, which cannot load on this machine either): those are
    listed in the result's ``not_found``."""
    resolver = resolver or Resolver()
    result = Resolution()
    # None for the libraries not found
    found: Dict[str, Optional[Library]] = {}
    missing: List[str] = []
    todo = [loaded for loaded in (_load(path, label, [], resolver)
                                  for label, path in files)
            if loaded is not None]
    for loaded in todo:
        loaded.optional = loaded.label in optional
    own_paths = {os.path.realpath(path) for _, path in files}
    # Libraries reached only from optional files so far, as loaded: a
    # required file that needs one loads it again as required.
    only_optional: Dict[str, _Loaded] = {}
    required_missing: Set[str] = set()
    while todo:
        loaded = todo.pop(0)
        _note_glibc(result, loaded)
        for name in loaded.info.needed:
            if is_system_library(name) or name in provided:
                continue
            if name in found:
                if loaded.optional:
                    continue
                if name in only_optional:
                    again = only_optional.pop(name)
                    todo.append(_Loaded(again.path, "%s -> %s" % (
                        loaded.label, name), again.info, again.rpath_chain))
                    continue
                if found[name] is not None or name in required_missing:
                    continue
            path = resolver.find(name, loaded)
            if path is None:
                text = "%s, needed by %s, not found (looked in %s and %s)" % (
                    name, loaded.label, resolver.searched(loaded),
                    ", ".join(resolver.directories))
                if loaded.optional:
                    result.not_found.append(text)
                else:
                    missing.append(text)
                    required_missing.add(name)
                found[name] = None
                continue
            library = Library(name, path, loaded.label)
            found[name] = library
            if os.path.realpath(path) in own_paths:
                continue
            result.libraries.append(library)
            child = _load(path, "%s -> %s" % (loaded.label, name),
                          loaded.rpath_chain, resolver)
            if child is not None:
                child.optional = loaded.optional
                if child.optional:
                    only_optional[name] = child
                todo.append(child)
    if missing:
        raise QuenzaError("shared librar%s missing: %s" % (
            "y" if len(missing) == 1 else "ies", "; ".join(missing)))
    return result


def _note_glibc(result: Resolution, loaded: _Loaded) -> None:
    newest = elf.newest_glibc(loaded.info)
    if newest and (result.glibc is None or newest > result.glibc):
        result.glibc = newest
        result.glibc_needed_by = loaded.label


def load_order(roots: Iterable[str], carried: Mapping[str, str]) -> List[str]:
    """Names of the ``carried`` libraries ({name: path}) that the ELF files
    at the paths ``roots`` need, directly or through one another, each named
    after every library it needs. Loading them one by one in this order, each
    finds what it needs loaded already (the loader matches a needed name with
    the soname of a library in the process), whatever the search path."""
    order: List[str] = []
    seen: Set[str] = set()

    def visit(path: str) -> None:
        info = elf.read_file(path)
        for name in info.needed if info is not None else ():
            if name in carried and name not in seen:
                seen.add(name)
                visit(carried[name])
                order.append(name)
    for path in roots:
        visit(path)
    return order
