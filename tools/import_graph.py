#!/usr/bin/env python3
"""Prints the room-level import arrows of the packer and checks them.

Every import of a packer module (``from quenza.ROOM.MODULE import name``,
``from quenza.ROOM import module``, ``import quenza.ROOM.MODULE``, relative
forms too, and those inside functions) is one arrow from the importing
module's room to the imported module's room. The rooms form floors, the
command line on top and the ground floor at the bottom; an arrow may only
point to a floor below (or stay in its own room). The top package
(``quenza/__init__.py``: the error type and the version) may be imported by
every build-time room. The in-app room, ``runtime``, runs inside the packed
application: it may import nothing of the packer at all. Any other arrow,
and any cycle among rooms or among modules, makes the script exit with
status 1.

Usage: import_graph.py [packer-package-dir]
"""
import ast
import os
import sys

from graph_cycles import find_cycle

# Which rooms each room may import, besides itself and the top package.
ALLOWED = {
    "base": set(),
    "format": {"base"},
    "options": {"format", "base"},
    "collection": {"options", "format", "base"},
    "native": {"collection", "options", "format", "base"},
    "compiled": {"collection", "options", "format", "base"},
    "output": {"compiled", "native", "collection", "options", "format",
               "base"},
    "pipeline": {"output", "compiled", "native", "collection", "options",
                 "format", "base"},
    "command": {"pipeline", "output", "compiled", "native", "collection",
                "options", "format", "base"},
}
# Runs inside the packed application: standard library only.
IN_APP = "runtime"
TOP = "."


def module_files(root):
    """{dotted module name relative to root's parent: path} of every .py
    file in root's packages (rules files, named like modules with dots,
    are data to the packer and are read as files: they are skipped)."""
    package = os.path.basename(os.path.normpath(root))
    modules = {}
    for folder, dirs, names in os.walk(root):
        dirs.sort()
        relative = os.path.relpath(folder, root)
        parts = [] if relative == "." else relative.split(os.sep)
        if not all(p.isidentifier() for p in parts):
            continue
        for name in sorted(names):
            stem = name[:-3]
            if not name.endswith(".py") or not stem.isidentifier():
                continue
            dotted = [package] + parts + ([] if stem == "__init__" else [stem])
            modules[".".join(dotted)] = os.path.join(folder, name)
    return modules


def imported_names(module, path, is_package):
    """The dotted names that the file at ``path`` imports, absolute: for
    ``from X import a``, X.a when that is a module, else X (a name defined
    in X)."""
    with open(path, encoding="utf-8") as source:
        tree = ast.parse(source.read(), path)
    here = module.split(".") if is_package else module.split(".")[:-1]
    found = []
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            found += [(alias.name,) for alias in node.names]
        elif isinstance(node, ast.ImportFrom):
            base = here[:len(here) - node.level + 1] if node.level else []
            target = ".".join(base + ([node.module] if node.module else []))
            found += [(target + "." + alias.name, target)
                      for alias in node.names]
    return found


def room_of(module):
    """The room of a module of the packer: its first subpackage, or TOP for
    the top package itself. ``quenza.__main__`` is the command line's."""
    parts = module.split(".")
    if parts[1:] == ["__main__"]:
        return "command"
    return parts[1] if len(parts) > 1 else TOP


def _longest_module(name, files):
    """The longest prefix of the dotted ``name`` that is one of ``files``
    (a name defined in a module gives that module)."""
    parts = name.split(".")
    while len(parts) > 1 and ".".join(parts) not in files:
        parts.pop()
    return ".".join(parts)


def module_graph(root):
    """{module: set of the packer's modules it imports}."""
    files = module_files(root)
    package = os.path.basename(os.path.normpath(root))
    graph = {}
    for module, path in files.items():
        is_package = path.endswith("__init__.py")
        targets = set()
        for choices in imported_names(module, path, is_package):
            ours = [n for n in choices
                    if n == package or n.startswith(package + ".")]
            if ours:
                name = ours[0] if ours[0] in files else ours[-1]
                targets.add(_longest_module(name, files))
        # A package's __init__ runs before each of its modules: that is not
        # an import of ours, but importing a room's module does import the
        # room's __init__ and the top package; only explicit imports count.
        targets.discard(module)
        graph[module] = targets
    return graph


def check(root):
    """Prints the arrows between rooms; returns the list of faults."""
    graph = module_graph(root)
    arrows = {}
    for module, targets in graph.items():
        for target in targets:
            pair = (room_of(module), room_of(target))
            if pair[0] != pair[1]:
                arrows.setdefault(pair, []).append((module, target))
    faults = []
    for (source, target), uses in sorted(arrows.items()):
        allowed = (target in ALLOWED.get(source, ()) or
                   (target == TOP and source != IN_APP))
        print("%s -> %s (%d)%s" % (source, target, len(uses),
                                   "" if allowed else "   <-- not allowed"))
        if not allowed:
            faults += ["%s imports %s" % use for use in sorted(uses)]
    rooms = {}
    for source, target in arrows:
        rooms.setdefault(source, set()).add(target)
    for name, found in (("room", find_cycle(rooms)),
                        ("module", find_cycle(graph))):
        if found:
            faults.append("%s cycle: %s" % (name, " -> ".join(found)))
    unknown = sorted({room_of(m) for m in graph} - set(ALLOWED) -
                     {IN_APP, TOP})
    faults += ["room %s is not in the table of floors" % r for r in unknown]
    return faults


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    root = argv[1] if len(argv) > 1 else os.path.join(here, "..", "packer",
                                                      "quenza")
    faults = check(root)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
