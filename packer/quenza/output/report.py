"""The report file beside the output: the largest parts of the payload
with the imports that brought each (quenza.output.parts), then every
module imported somewhere and not found, with who imports it and how, so
that a real gap can be told from an optional or platform-specific import.
(The summary line is the build's, in quenza.build.)"""

import os
from typing import Dict, Iterable, List, Optional, Sequence, Set, Tuple, cast

from quenza.collection.collect import Collection
from quenza.collection.graph import ModuleGraph, Use
from quenza.output import parts


# Modules that exist only where the code runs on another system: an import
# of one, in the standard library or elsewhere, is what code for that system
# does, never a gap on Linux. (name or dotted prefix, the system)
OTHER_PLATFORMS = (
    ("nt", "Windows"), ("msvcrt", "Windows"), ("_winapi", "Windows"),
    ("winreg", "Windows"), ("_winreg", "Windows"), ("_overlapped", "Windows"),
    ("winsound", "Windows"), ("_msi", "Windows"), ("_wmi", "Windows"),
    ("win32api", "Windows"), ("win32con", "Windows"),
    ("win32file", "Windows"), ("win32pipe", "Windows"),
    ("win32process", "Windows"), ("win32event", "Windows"),
    ("win32security", "Windows"), ("win32com", "Windows"),
    ("pywintypes", "Windows"), ("pythoncom", "Windows"),
    ("winerror", "Windows"), ("comtypes", "Windows"),
    ("_scproxy", "macOS"),
    ("Foundation", "macOS"), ("AppKit", "macOS"), ("objc", "macOS"),
    ("CoreFoundation", "macOS"), ("MacOS", "classic Mac OS"),
    ("Carbon", "classic Mac OS"), ("java", "Jython"),
    # The module finder records "from org.python.core import X" as the top
    # package it could not find; no package of that name is Python's but
    # Jython's own.
    ("org", "Jython"), ("vms_lib", "OpenVMS"),
    ("riscos", "RISC OS"), ("riscosenviron", "RISC OS"),
    ("riscospath", "RISC OS"), ("os2", "OS/2"), ("_emx_link", "OS/2"),
    ("ce", "Windows CE"),
)


def other_platform(name: str) -> Optional[str]:
    """The system the module ``name`` exists only on, or None."""
    for prefix, system in OTHER_PLATFORMS:
        if name == prefix or name.startswith(prefix + "."):
            return system
    return None


def _how(use: Use) -> str:
    places = []
    if use.in_function:
        places.append("inside a function")
    if use.in_try:
        places.append("inside a try")
    if use.in_handler:
        places.append("in an except block")
    if use.by_name:
        places.append("by a name in the code")
    return "%s (%s)" % (use.importer, ", ".join(places) or "module level")


def _listed(title: str, label: str, verb: str,
            modules: Dict[str, List[Use]]) -> List[str]:
    """A report section: each module under ``label`` with the uses that
    brought it; nothing when ``modules`` is empty."""
    if not modules:
        return []
    lines = ["", title, ""]
    for name in sorted(modules):
        lines.append("%s %s" % (label, name))
        lines += ["    %s by %s" % (verb, _how(use))
                  for use in _unique_uses(modules[name])]
    return lines


def text(collection: Collection,
         largest: Sequence[parts.Part] = ()) -> str:
    """The report file's content; ``largest`` the largest parts of the
    payload."""
    # Collection.graph is typed object; what collect() leaves there is the
    # ModuleGraph it searched.
    g = cast(ModuleGraph, collection.graph)
    lines: List[str] = []
    if largest:
        lines += ["The largest parts of the payload (files at their size on "
                  "the build machine, modules compiled), each with the "
                  "imports that brought it; `quenza build --why NAME` shows "
                  "that chain for any module or library:", ""]
        lines += parts.format_parts(list(largest)) + [""]
    lines += ["Modules imported but not found (an import inside a function, "
              "a try or an except block is often optional or for another "
              "platform):", ""]
    elsewhere = {n: other_platform(n) for n in g.missing}
    for name in sorted(n for n in g.missing if not elsewhere[n]):
        lines.append("missing %s" % name)
        for use in _unique_uses(g.missing[name]):
            lines.append("    imported by %s" % _how(use))
    if any(elsewhere.values()):
        lines += ["", "Modules of other systems, not found and not needed "
                  "here: they exist only on the system named, and the code "
                  "imports them when it runs there:", ""]
        for name in sorted(n for n in g.missing if elsewhere[n]):
            lines.append("other system %s (%s)" % (name, elsewhere[name]))
            for use in _unique_uses(g.missing[name]):
                lines.append("    imported by %s" % _how(use))
    lines += _listed(
        "Development modules left out (imported only inside functions of "
        "library code):", "left out", "imported", g.left_out)
    lines += _listed(
        "Optional imports not followed (a rule names them: the module comes "
        "when the application or another library imports it):",
        "not followed", "imported", g.not_followed)
    lines += _listed(
        "Modules collected because a string in the code names them (a "
        "constant name, or a pattern such as f\"{__name__}.backends.{name}\"; "
        "--exclude-module MOD leaves one out):", "named", "named", g.named)
    left_out = collection.codecs_left_out
    if left_out:
        lines += ["", "Codecs left out: each imports modules that nothing "
                  "else collected imports, and no collected code names it "
                  "(--hidden-import encodings.NAME packs one):", ""]
        for name, needs in left_out:
            lines.append("left out %s (imports %s)" % (name, ", ".join(needs)))
    lines += _traced(collection)
    if collection.warnings:
        lines += ["", "Warnings:", ""]
        lines += ["warning: %s" % w for w in collection.warnings]
    return "\n".join(lines) + "\n"


def _traced(collection: Collection) -> List[str]:
    """What the application's trace holds, and whether the build found it
    without the trace."""
    items = collection.traced
    if not items:
        return []
    lines = ["", "What the trace (NAME.trace.toml) holds: \"also found\" "
             "the build finds without it, \"only traced\" it carries "
             "because of the trace (--trace-check fails on these):", ""]
    for item in items:
        state = "not found here" if not item.packed else \
            "also found" if item.static else "only traced"
        lines.append("%s %s %s (%s)" % (state, item.kind, item.text,
                                        item.why))
    return lines


def _unique_uses(uses: Iterable[Use]) -> List[Use]:
    seen: Set[Tuple[str, bool, bool, bool, bool]] = set()
    result = []
    for use in uses:
        key = (use.importer, use.in_function, use.in_try, use.in_handler,
               use.by_name)
        if key not in seen:
            seen.add(key)
            result.append(use)
    return sorted(result, key=lambda u: u.importer)


def report_path(distpath: str, name: str) -> str:
    return os.path.join(distpath, name + "-report.txt")


def write(collection: Collection, distpath: str, name: str,
          largest: Sequence[parts.Part] = ()) -> str:
    """Writes the report beside the output; returns its path."""
    path = report_path(distpath, name)
    with open(path, "w") as f:
        f.write(text(collection, largest))
    return path
