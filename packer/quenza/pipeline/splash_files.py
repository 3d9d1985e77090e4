"""What ``--splash`` adds to a bundle: the Tcl/Tk files, laid out like the
application's other files, and the 'l' entry that lists what the
bootloader loads to draw the splash screen."""

from typing import List, Optional

from quenza.native import libraries
from quenza.output import splash
from quenza.output.bundle import Bundle, BundleFile


def add_splash(bundle: Bundle, image_path: str,
               script_path: Optional[str] = None, **found: str) -> None:
    """What ``--splash`` adds: the Tcl/Tk files and the 'l' entry, for a
    bundle whose shared libraries are resolved already (make_bundle puts
    the two steps around add_needed_libraries)."""
    names = add_splash_files(bundle, **found)
    add_splash_entry(bundle, image_path, script_path, names)


def add_splash_files(bundle: Bundle, **found: str) -> List[str]:
    """The Tcl/Tk files, laid out like the application's other files (so
    unpacked in one-file mode and copied beside the executable in onedir
    mode); returns their names. ``found`` may name tcl_library, tk_library
    and tk_script_dir instead of searching."""
    files = splash.requirement_files(**found)
    taken = {bf.dest for bf in bundle.files}
    for name, source, binary in files:
        if name not in taken:
            bundle.files.append(BundleFile(name, source=source, binary=binary,
                                           why="the splash screen"))
    return [name for name, _, _ in files]


def add_splash_entry(bundle: Bundle, image_path: str,
                     script_path: Optional[str], names: List[str]) -> None:
    """The 'l' entry, listing ``names`` and, after Tcl and Tk, the carried
    libraries they need, dependencies first: a one-file application draws
    its splash screen in a process without the carried libraries on its
    search path, so its bootloader stages these too and loads them in this
    order before Tcl and Tk (one that cannot stage them loads only the
    two)."""
    libraries_of = {bf.dest: bf.source for bf in bundle.files
                    if bf.binary and bf.source is not None and "/" not in bf.dest}
    tcltk = (splash.TCL_LIBRARY_NAME, splash.TK_LIBRARY_NAME)
    roots = [libraries_of[name] for name in tcltk if name in libraries_of]
    carried = {name: path for name, path in libraries_of.items()
               if name not in tcltk and name not in names}
    needed = libraries.load_order(roots, carried)
    at = max((names.index(n) + 1 for n in tcltk if n in names), default=0)
    requirements = names[:at] + needed + names[at:]
    bundle.splash_requirements = requirements
    bundle.entries.append(splash.splash_entry(image_path, script_path,
                                              requirements))
