"""What a build takes from the application's trace (NAME.trace.toml, made
by ``quenza trace``): the traced modules are collected like
--hidden-import, the traced files like package data at their place, the
directories it listed whole (a package's as --on-disk), the libraries it
loaded like --add-binary, with the libraries they need. Each item is noted
with whether the collection had found it without the trace, for the report
and for --trace-check."""

import os
import sys
import sysconfig
from dataclasses import dataclass
from typing import List, Optional, Set, Tuple

from quenza import QuenzaError
from quenza.base import walk
from quenza.collection import collect, own_directory
from quenza.collection.trace_file import Entry, Trace, read_trace
from quenza.native import libraries


@dataclass
class TracedItem:
    kind: str         # "module", "file", "directory", "library"
    text: str         # what it is, as the report names it
    static: bool      # the collection found it without the trace
    packed: bool      # the build carries it (False: not found here)
    why: str          # why the trace holds it


# A file or library of the trace that is found here: (source, dest).
Placed = Tuple[str, str]


def load(path: Optional[str]) -> Optional[Trace]:
    return read_trace(path) if path else None


def modules(trace: Optional[Trace]) -> List[str]:
    """The names the collection wants after its own search."""
    if trace is None:
        return []
    return [e["name"] for e in trace.entries("modules") if e.get("name")]


def apply(trace: Trace, found: collect.Collection, script: str,
          on_disk: List[str]) -> List[str]:
    """Adds the trace's files, directories and libraries to ``found``,
    notes every traced item in ``found.traced``; returns warnings."""
    warnings: List[str] = []
    if trace.python and trace.python != "%d.%d" % sys.version_info[:2]:
        warnings.append("the trace was made with Python %s, the build packs "
                        "%d.%d: the modules it names may differ"
                        % (trace.python, *sys.version_info[:2]))
    items = found.traced
    for entry in trace.entries("modules"):
        name = entry.get("name", "")
        missing = name in found.traced_missing
        if missing:
            warnings.append("traced module %s not found on the build's "
                            "search path" % name)
        items.append(TracedItem("module", name, name in found.traced_static,
                                not missing, entry.get("why", "")))
    places = _Places(found, script)
    _files(trace, found, places, items, warnings)
    _directories(trace, found, places, items, warnings, on_disk)
    _libraries(trace, found, places, items, warnings)
    for entry in trace.entries("warnings"):
        warnings.append("the traced application, at %s, %s"
                        % (entry.get("call", "?"), entry.get("why", "")))
    return warnings


class _Places:
    """Where an entry of the trace lies on this machine, and where it goes
    in the run directory."""

    def __init__(self, found: collect.Collection, script: str) -> None:
        self.found = found
        self.script_dir = os.path.dirname(os.path.abspath(script))
        self.stdlib = sysconfig.get_paths()["stdlib"]

    def find(self, entry: Entry) -> Optional[Placed]:
        path = entry.get("path", "")
        if ".." in path.split("/") or path.startswith("/"):
            return None
        if "package" in entry:
            return self._in_package(entry["package"], path)
        if entry.get("beside") == "script":
            return os.path.join(self.script_dir, path), path
        prefix = {"prefix": sys.prefix,
                  "base": sys.base_prefix}.get(entry.get("prefix", ""))
        if prefix is None:
            return None
        source = os.path.join(prefix, path)
        # The standard library's files lie at the top of the run
        # directory, where its packages are.
        if walk_inside(source, self.stdlib):
            return source, os.path.relpath(source, self.stdlib)
        return source, path

    def _in_package(self, package: str, path: str) -> Optional[Placed]:
        graph = self.found.graph
        node = graph.node(package) if graph is not None else None
        if node is None or not node.search:
            return None
        dest = package.replace(".", "/") + ("/" + path if path else "")
        for directory in node.search:
            source = os.path.join(directory, path)
            if os.path.exists(source):
                return source, dest
        return os.path.join(node.search[0], path), dest


def walk_inside(path: str, directory: str) -> bool:
    path, directory = os.path.abspath(path), os.path.abspath(directory)
    return path == directory or path.startswith(directory.rstrip("/") + "/")


def _carried(found: collect.Collection) -> Tuple[Set[str], Set[str]]:
    """(dests, real source paths) of the files the collection has."""
    pairs = found.data_files + found.binaries + found.package_libraries + \
        [(e.source, e.dest) for e in found.extensions]
    return {d for _, d in pairs}, {os.path.realpath(s) for s, _ in pairs}


def _files(trace: Trace, found: collect.Collection, places: _Places,
           items: List[TracedItem], warnings: List[str]) -> None:
    dests, sources = _carried(found)
    for entry in trace.entries("files"):
        placed = places.find(entry)
        text = _describe(entry)
        if placed is None or not os.path.isfile(placed[0]):
            warnings.append("traced file %s not found here" % text)
            items.append(TracedItem("file", text, False, False,
                                    entry.get("why", "")))
            continue
        source, dest = placed
        static = dest in dests or os.path.realpath(source) in sources
        if not static:
            found.data_files.append((source, dest))
            found.traced_why[dest] = "traced: " + entry.get("why", "")
            dests.add(dest)
        items.append(TracedItem("file", text, static, True,
                                entry.get("why", "")))


def _directories(trace: Trace, found: collect.Collection, places: _Places,
                 items: List[TracedItem], warnings: List[str],
                 on_disk: List[str]) -> None:
    packages = {m.name for m in found.modules if m.is_package}
    listing = set(own_directory.listing_packages(
        (m.name, m.is_package, m.source) for m in found.modules)) | \
        set(on_disk)
    dests, _ = _carried(found)
    for entry in trace.entries("directories"):
        text = _describe(entry)
        why = entry.get("why", "")
        package = _listed_package(entry, packages)
        if package is not None:
            static = any(package == p or package.startswith(p + ".")
                         for p in listing)
            if not static:
                found.traced_on_disk.append(package)
            items.append(TracedItem("directory", text, static, True, why))
            continue
        placed = places.find(entry)
        if placed is None or not os.path.isdir(placed[0]):
            warnings.append("traced directory %s not found here" % text)
            items.append(TracedItem("directory", text, False, False, why))
            continue
        added = _directory_files(placed, dests)
        found.data_files += added
        for _, dest in added:
            found.traced_why[dest] = "traced: in a directory " + why
        items.append(TracedItem("directory", text, not added, True, why))


def _listed_package(entry: Entry, packages: Set[str]) -> Optional[str]:
    """The package whose own directory the entry is, if collected."""
    if "package" not in entry:
        return None
    name = entry["package"]
    if entry.get("path"):
        name += "." + entry["path"].replace("/", ".")
    return name if name in packages else None


def _directory_files(placed: Placed, dests: Set[str]) -> List[Placed]:
    """The files directly in a listed directory that are not carried."""
    directory, dest = placed
    added = []
    for name, path, is_dir, _ in walk.entries(directory):
        target = (dest + "/" if dest else "") + name
        if is_dir or name.startswith(".") or target in dests or \
                name.endswith((".pyc", ".pyo")):
            continue
        added.append((path, target))
        dests.add(target)
    return added


def _libraries(trace: Trace, found: collect.Collection, places: _Places,
               items: List[TracedItem], warnings: List[str]) -> None:
    _, sources = _carried(found)
    for entry in trace.entries("libraries"):
        text = _describe(entry)
        why = entry.get("why", "")
        name = entry.get("name")
        if name and libraries.is_system_library(name):
            # glibc's own: every system has it, the build never carries it
            items.append(TracedItem("library", text, True, False, why))
            continue
        placed = _library_here(entry) if name else places.find(entry)
        if placed is None or not os.path.isfile(placed[0]):
            warnings.append("traced library %s not found here" % text)
            items.append(TracedItem("library", text, False, False, why))
            continue
        static = os.path.realpath(placed[0]) in sources
        if not static:
            found.binaries.append(placed)
            found.traced_why[placed[1]] = "traced: " + why
            sources.add(os.path.realpath(placed[0]))
        items.append(TracedItem("library", text, static, True, why))


def _library_here(entry: Entry) -> Optional[Placed]:
    """A library the application loaded by its bare name: where the trace
    found it, else where this machine's loader cache has it; it goes to
    the top of the run directory, which the loader searches first."""
    name = entry["name"]
    found = entry.get("found", "")
    if found and os.path.isfile(found):
        return found, name
    paths = libraries.read_loader_cache().get(name, [])
    return (paths[0], name) if paths else None


def _describe(entry: Entry) -> str:
    if "name" in entry:
        return entry["name"]
    path = entry.get("path", "")
    if "package" in entry:
        return "%s in package %s" % (path or ".", entry["package"])
    if "beside" in entry:
        return "%s beside the script" % (path or ".")
    return "%s under the %s" % (path or ".", {"base": "base prefix"}.get(
        entry.get("prefix", ""), "prefix"))


def check(found: collect.Collection, path: str) -> None:
    """--trace-check: QuenzaError when the trace holds something the build
    carries only because of it."""
    added = [i for i in found.traced if i.packed and not i.static]
    if added:
        raise QuenzaError(
            "%s holds %d item(s) that the build finds only through the "
            "trace: %s; name them (--hidden-import, --add-data, "
            "--add-binary, --on-disk, a rules file) or drop --trace-check"
            % (path, len(added), ", ".join(
                "%s %s" % (i.kind, i.text) for i in added[:5]) +
               (", ..." if len(added) > 5 else "")))
