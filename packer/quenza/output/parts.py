"""What the payload is made of: its files and modules grouped into parts
(a top-level package or module with its data and extension modules, or a
shared library), each with its size, the chain of imports that brought it
and the option that leaves it out; and that chain for any one module or
library (`quenza build --why NAME`)."""

import os
from dataclasses import dataclass
from typing import Dict, List, Optional

from quenza import QuenzaError
from quenza.base import progress
from quenza.collection.graph import ModuleGraph
from quenza.compiled import pyz
from quenza.format import names
from quenza.output.bundle import Bundle

LARGEST = 10
PACKAGE, MODULE, LIBRARY, OTHER = "package", "module", "library", "other"


@dataclass
class Part:
    name: str
    kind: str          # PACKAGE, MODULE, LIBRARY or OTHER
    size: int          # bytes: files as on the build machine, modules compiled
    chain: List[str]   # the script (or what took it first) -> ... -> name
    leave_out: str     # the option that leaves it out, or ""


def largest(bundle: Bundle, script: str, count: int = LARGEST) -> List[Part]:
    """The ``count`` largest parts of ``bundle``, largest first."""
    sizes = _sizes(bundle)
    found = [_part(bundle, script, name, kind, size)
             for (name, kind), size in sizes.items()]
    found.sort(key=lambda p: (-p.size, p.name))
    return found[:count]


def why(bundle: Bundle, script: str, name: str) -> str:
    """How module or library ``name`` came into the bundle, as one line:
    its chain, or why it is not there."""
    graph = _graph(bundle)
    if graph.node(name) is not None:
        return _arrows(_module_chain(graph, script, name))
    library = _library_chain(bundle, script, name)
    if library is not None:
        return _arrows(library)
    for table, how in ((graph.not_followed, "an optional import a rule "
                        "names, not followed"),
                       (graph.left_out, "left out (imported only inside "
                        "functions of library code)"),
                       (graph.missing, "imported, not found")):
        if name in table:
            importers = sorted({u.importer for u in table[name]})
            return "not carried: %s, by %s" % (how, ", ".join(importers))
    return "not carried: no collected module imports it"


def _graph(bundle: Bundle) -> ModuleGraph:
    assert bundle.collection is not None and \
        bundle.collection.graph is not None, "make_bundle collects"
    return bundle.collection.graph


def _sizes(bundle: Bundle) -> Dict[tuple, int]:
    """{(part name, kind): bytes}."""
    assert bundle.collection is not None, "make_bundle collects"
    found = bundle.collection
    sizes: Dict[tuple, int] = {}

    def add(name: str, kind: str, size: int) -> None:
        sizes[(name, kind)] = sizes.get((name, kind), 0) + size

    for entry in bundle.entries:
        if entry.type_code == names.TYPE_PYZ and entry.data:
            try:
                index = pyz.read_pyz_index(entry.data)
            except QuenzaError:
                continue
            for module, (_, _, length) in index.items():
                add(module.split(".")[0], PACKAGE, length)
    extensions = {e.dest: e.name for e in found.extensions}
    added_by = getattr(found, "added_by", {})
    libraries = {lib.name for lib in bundle.needed.libraries} \
        if bundle.needed else set()
    for bf in bundle.files:
        if bf.shared_from is not None:
            continue  # carried by another application of the build
        size = len(bf.data) if bf.source is None else _file_size(bf.source)
        owner = added_by.get(bf.dest)
        if bf.dest in extensions:
            add(extensions[bf.dest].split(".")[0], PACKAGE, size)
        elif bf.dest in libraries or bf.dest == bundle.python_library or \
                (bf.binary and "/" not in bf.dest and owner is None):
            add(bf.dest, LIBRARY, size)
        elif owner is not None:
            # what a rule carries counts with the module of the rule
            add(owner if owner in libraries else owner.split(".")[0],
                LIBRARY if owner in libraries else PACKAGE, size)
        elif "/" in bf.dest and not bf.dest.split("/")[0].endswith(
                (".dist-info", ".egg-info")):
            add(bf.dest.split("/")[0], PACKAGE, size)
        else:
            add(bf.dest, OTHER, size)
    return sizes


def _file_size(path: str) -> int:
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def _part(bundle: Bundle, script: str, name: str, kind: str,
          size: int) -> Part:
    graph = _graph(bundle)
    if kind == LIBRARY:
        chain = _library_chain(bundle, script, name) or [name]
        module = _first_extension(bundle, chain)
        if chain[0] == "interpreter start-up":
            module = ""
        return Part(name, kind, size, chain,
                    "--exclude-module " + module if module else "")
    node = graph.node(name) if kind == PACKAGE else None
    if node is not None:
        chain = _module_chain(graph, script, name)
        start = chain[0] if chain else ""
        leave_out = "" if start == "interpreter start-up" or \
            name == "__main__" else "--exclude-module " + name
        return Part(name, PACKAGE if node.is_package else MODULE, size,
                    chain, leave_out)
    if name == names.BASE_LIBRARY_NAME:
        return Part(name, kind, size, ["interpreter start-up", name], "")
    taken = next((bf.why for bf in bundle.files
                  if bf.dest.split("/")[0] == name and bf.why), "")
    return Part(name, kind, size, [taken, name] if taken else [name], "")


def _module_chain(graph: ModuleGraph, script: str, name: str) -> List[str]:
    return [os.path.basename(script) if n == "__main__" else n
            for n in graph.chain(name)]


def _library_chain(bundle: Bundle, script: str,
                   name: str) -> Optional[List[str]]:
    """script -> ... -> the extension module -> library -> ... -> name, for
    a library the bundle carries beside libpython; None for another."""
    if name == bundle.python_library:
        return ["the interpreter", name]
    for library in bundle.needed.libraries if bundle.needed else ():
        if library.name == name:
            files = library.needed_by.split(" -> ") + [name]
            return _file_chain(bundle, script, files[0]) + files[1:]
    for bf in bundle.files:
        if bf.dest == name and bf.binary:
            return _file_chain(bundle, script, name)
    return None


def _file_chain(bundle: Bundle, script: str, dest: str) -> List[str]:
    """The chain of the packed file at ``dest``: of its extension module,
    or of the module whose rules added it."""
    assert bundle.collection is not None, "make_bundle collects"
    found = bundle.collection
    graph = _graph(bundle)
    for ext in found.extensions:
        if ext.dest == dest:
            return _module_chain(graph, script, ext.name)
    owner = getattr(found, "added_by", {}).get(dest)
    if owner is not None and graph.node(owner) is not None:
        return _module_chain(graph, script, owner) + ["(its rules)", dest]
    if owner is not None:
        return (_library_chain(bundle, script, owner) or [owner]) + \
            ["(its rules)", dest]
    if dest == bundle.python_library:
        return ["the interpreter", dest]
    return [dest]


def _first_extension(bundle: Bundle, chain: List[str]) -> str:
    """The extension module in ``chain`` that needs the libraries after
    it: the one to leave out for them."""
    assert bundle.collection is not None, "make_bundle collects"
    modules = {e.name for e in bundle.collection.extensions}
    inside = [n for n in chain if n in modules]
    return inside[-1] if inside else ""


def _arrows(chain: List[str]) -> str:
    return " -> ".join(chain)


def format_parts(found: List[Part]) -> List[str]:
    """The report's lines for ``found``."""
    lines: List[str] = []
    width = len(str(len(found)))
    for number, part in enumerate(found, 1):
        lines.append("%*d. %9s  %s (%s): %s" % (
            width, number, progress.format_size(part.size), part.name, part.kind,
            _arrows(part.chain)))
        if part.leave_out:
            lines.append("%*s  leave it out: %s"
                         % (width + 11, "", part.leave_out))
    return lines
