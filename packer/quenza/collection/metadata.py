"""Distribution metadata on the build's search path: which distribution
provides which top-level package, the files of its dist-info or egg-info,
and its entry points, read through importlib.metadata."""

import importlib.metadata
import os
import re
from dataclasses import dataclass, field
from typing import Dict, Iterable, List, Optional, Set, Tuple

from quenza.collection import imports
from quenza.base import walk

METADATA_SUFFIXES = (".dist-info", ".egg-info")


@dataclass
class Distribution:
    name: str           # as its metadata spells it
    path: str           # the dist-info / egg-info directory (or file)
    top_level: List[str] = field(default_factory=list)

    @property
    def dest(self) -> str:
        """Where the metadata goes in the run directory: at its top, under
        its own name, where importlib.metadata looks on sys.path."""
        return os.path.basename(self.path)

    def files(self) -> List[Tuple[str, str]]:
        """(source, dest) of every file of the metadata."""
        if os.path.isfile(self.path):
            return [(self.path, self.dest)]
        return [(source, self.dest + "/" + rel)
                for source, rel in walk.files(self.path)]

    def entry_points(self) -> List[Tuple[str, str, str]]:
        """[(group, name, value)] from its entry_points.txt."""
        dist = importlib.metadata.Distribution.at(self.path)
        try:
            return [(e.group, e.name, e.value) for e in dist.entry_points]
        except (OSError, ValueError):
            return []

    def requires(self) -> Set[str]:
        """Normalized names of the distributions it needs (extras left
        out)."""
        dist = importlib.metadata.Distribution.at(self.path)
        try:
            texts = dist.requires or []
        except (OSError, ValueError):
            return set()
        return {normalize(re.split(r"[ ;<>=!~\[(]", t.strip(), 1)[0])
                for t in texts if "extra" not in t.partition(";")[2]}


def normalize(name: str) -> str:
    """A distribution name as the packaging standards compare them."""
    return re.sub(r"[-_.]+", "-", name).lower()


@dataclass
class Index:
    """The distributions found on a search path, first occurrence first."""
    by_name: Dict[str, Distribution] = field(default_factory=dict)
    by_top_level: Dict[str, List[Distribution]] = field(default_factory=dict)

    def find(self, name: str) -> Optional[Distribution]:
        return self.by_name.get(normalize(name))

    def depends(self, top: str, other_top: str) -> bool:
        """True when a distribution providing package ``top`` declares one
        providing ``other_top`` as a requirement, or declares no
        requirement at all (Debian removes them from some, such as
        requests', so nothing can be told from them)."""
        needed: Set[str] = set()
        for dist in self.by_top_level.get(top, ()):
            needed |= dist.requires()
        return not needed or any(normalize(d.name) in needed
                                 for d in self.by_top_level.get(other_top, ()))


def index(search_path: Iterable[str]) -> Index:
    result = Index()
    for directory in search_path:
        try:
            entries = sorted(os.listdir(directory))
        except OSError:
            continue
        for entry in entries:
            if entry.endswith(METADATA_SUFFIXES):
                _add(result, os.path.join(directory, entry))
    return result


def _add(result: Index, path: str) -> None:
    dist = importlib.metadata.Distribution.at(path)
    try:
        name = dist.metadata["Name"]
    except (OSError, ValueError, KeyError):
        name = None
    if not name or normalize(name) in result.by_name:
        return
    found = Distribution(name, path, _top_level(dist))
    result.by_name[normalize(name)] = found
    for top in found.top_level:
        result.by_top_level.setdefault(top, []).append(found)


def _top_level(dist: importlib.metadata.Distribution) -> List[str]:
    """The top-level modules a distribution provides: top_level.txt when
    it has one, else the first parts of the files its RECORD (or
    installed-files.txt, SOURCES.txt) lists."""
    text = dist.read_text("top_level.txt")
    if text:
        return [line.strip() for line in text.splitlines() if line.strip()]
    names: Set[str] = set()
    for file in dist.files or ():
        parts = str(file).replace(os.sep, "/").split("/")
        first = parts[0]
        if first.startswith("..") or first.endswith(METADATA_SUFFIXES):
            continue
        if len(parts) > 1:
            names.add(first)
        elif first.endswith(".py"):
            names.add(first[:-3])
        elif ".cpython-" in first or first.endswith(".so"):
            names.add(first.split(".")[0])
    return sorted(n for n in names if n.isidentifier())


def entry_point_module(dist: Distribution, group: str,
                       name: str) -> Optional[str]:
    """The module that the entry point ``name`` of ``group`` in ``dist``
    names, or None."""
    for found_group, found_name, value in dist.entry_points():
        if found_group == group and found_name == name:
            return imports.entry_point_target(value)
    return None
