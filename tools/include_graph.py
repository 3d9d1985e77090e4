#!/usr/bin/env python3
"""Prints the folder-level include arrows of the bootloader and checks them.

Every `#include "folder/file.h"` in bootloader/ is one arrow from the
including file's folder to the included file's folder. The folders form
floors: base at the bottom, archive above it, python and splash above
archive, launcher on top. An arrow may only point to a floor below (or stay
in its own folder); any other arrow, and any cycle among folders, among
files or among modules, makes the script exit with status 1.

A module is a header and its source file (reader.h with reader.cc): a.cc
including b.h while b.cc includes a.h is no cycle among files, but the two
modules call each other, which the module cycle shows.

Usage: include_graph.py [bootloader-dir]
"""
import os
import re
import sys

from graph_cycles import find_cycle

# Which folders each folder may include, besides itself.
ALLOWED = {
    "base": set(),
    "archive": {"base"},
    "python": {"archive", "base"},
    "splash": {"archive", "base"},
    "launcher": {"archive", "python", "splash", "base"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def read_includes(root):
    """{file relative to root: [included files relative to root]}."""
    files = {}
    for folder, _, names in sorted(os.walk(root)):
        for name in sorted(names):
            if not name.endswith((".h", ".cc")):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as source:
                included = [m.group(1) for m in map(INCLUDE.match, source) if m]
            files[os.path.relpath(path, root)] = included
    return files


def folder_of(path):
    return path.split("/", 1)[0] if "/" in path else "."


def module_of(path):
    return os.path.splitext(path)[0]


def module_graph(files):
    """{module: set of other modules whose headers its files include}."""
    graph = {}
    for path, included in files.items():
        for target in included:
            if target in files and module_of(target) != module_of(path):
                graph.setdefault(module_of(path), set()).add(module_of(target))
    return graph


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    root = argv[1] if len(argv) > 1 else os.path.join(here, "..", "bootloader")
    files = read_includes(root)

    arrows = {}
    for path, included in files.items():
        for target in included:
            source_folder, target_folder = folder_of(path), folder_of(target)
            if source_folder != target_folder:
                arrows.setdefault((source_folder, target_folder), []).append(f"{path} -> {target}")

    failed = False
    for (source, target), examples in sorted(arrows.items()):
        allowed = target in ALLOWED.get(source, set())
        mark = "" if allowed else "   <-- not allowed"
        print(f"{source} -> {target} ({len(examples)}){mark}")
        if not allowed:
            failed = True
            for example in examples:
                print(f"    {example}")

    folder_graph = {}
    for source, target in arrows:
        folder_graph.setdefault(source, set()).add(target)
    cycle = find_cycle(folder_graph)
    if cycle:
        print("folder cycle: " + " -> ".join(cycle))
        failed = True

    file_graph = {path: {t for t in included if t in files} for path, included in files.items()}
    cycle = find_cycle(file_graph)
    if cycle:
        print("file cycle: " + " -> ".join(cycle))
        failed = True

    cycle = find_cycle(module_graph(files))
    if cycle:
        print("module cycle: " + " -> ".join(cycle))
        failed = True

    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
