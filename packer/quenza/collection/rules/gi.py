"""PyGObject (gi) builds its modules at run time from GObject
introspection typelibs, and gi.overrides.load_overrides imports the
Python overrides of a namespace (gi.overrides.Gtk, which calls
Gtk.init_check, gi.overrides.GLib, ...) by a computed name: every
submodule of gi.overrides is collected (they are small).

A typelib is read from a directory of the repository's search path
($GI_TYPELIB_PATH, then LIBDIR/girepository-1.0), and it names the
shared libraries its functions live in, which GI opens with dlopen: no
DT_NEEDED entry shows them. Which namespaces an application requires
shows as `from gi.repository import Gtk`, which names no module file:
the namespaces taken are the names the collected code imports so from
gi.repository, or, where it imports none (a computed name,
`gi.repository.Gtk` reached as an attribute), those PyGObject ships
overrides for (GLib, GObject, Gio, Gtk, Gdk, GdkPixbuf, Pango).
A child of the target Python imports each of them from gi.repository
(so that what their overrides require, like GdkX11, is loaded too),
one child per installed version (3.0, 4.0, ...) since one process can
load only one version of a namespace, and reports every namespace then
loaded, with its typelib file and the files of the shared libraries the
typelib names (as the dynamic loader opens them). The typelibs are
carried in gi_typelibs/ and the libraries as binaries, so that what they
link to is carried too; a run-time hook puts gi_typelibs/ first on the
repository's search path."""

import os

TYPELIBS_DEST = "gi_typelibs"

# Run in the child: NAMES and RANK are set before. The namespaces named,
# else those of the overrides installed (those without a typelib are
# skipped). It reports how many versions the namespace with the most has,
# and loads the RANK-th version of each namespace that has that many.
CHILD = r"""
import ctypes, importlib, pkgutil, warnings
import gi, gi.overrides
from gi._gi import Repository
warnings.simplefilter('ignore')
repo = Repository.get_default()
names = NAMES or sorted(
    m.name for m in pkgutil.iter_modules(gi.overrides.__path__))
versions = {n: sorted(set(repo.enumerate_versions(n))) for n in names}
versions = {n: v for n, v in versions.items() if v}
ranks = max([len(v) for v in versions.values()] or [0])
found = []
if RANK < ranks:
    for name, choices in versions.items():
        if len(choices) > RANK:
            try:
                gi.require_version(name, choices[RANK])
                importlib.import_module('gi.repository.' + name)
            except Exception:
                pass
    gir = ctypes.CDLL('libgirepository-1.0.so.1')
    gir.g_irepository_get_shared_library.restype = ctypes.c_char_p
    gir.g_irepository_get_shared_library.argtypes = [ctypes.c_void_p,
                                                     ctypes.c_char_p]

    def library_file(soname):
        try:
            ctypes.CDLL(soname)
        except OSError:  # named, not installed: GI fails only if used
            return None
        with open('/proc/self/maps') as maps:
            paths = {line.split(None, 5)[-1].strip() for line in maps
                     if '/' in line}
        for path in sorted(paths):
            if os.path.realpath(os.path.join(os.path.dirname(path),
                                             soname)) == path:
                return path
        return None

    for name in sorted(repo.get_loaded_namespaces()):
        named = gir.g_irepository_get_shared_library(None, name.encode())
        sonames = named.decode().split(',') if named else []
        found.append([name, repo.get_version(name),
                      repo.get_typelib_path(name),
                      [[s, library_file(s)] for s in sonames]])
result = [ranks, found]
"""
EVALUATE = ("(lambda scope: (exec(%r, scope), scope['result'])[1])"
            "({'RANK': %r, 'NAMES': %r, 'os': os})")


def hook(rules):
    rules.collect_submodules("gi.overrides")
    # The namespaces are known once all the code is read.
    rules.when_collected(lambda: _carry_typelibs(rules))


def _carry_typelibs(rules):
    names = rules.names_imported_from("gi.repository")
    carried = set()
    rank, ranks = 0, 1  # the first child says how many there are
    while rank < ranks:
        ranks, found = rules.evaluate(EVALUATE % (CHILD, rank, names),
                                      "gi", "os")
        rank += 1
        for name, version, typelib, libraries in found:
            if typelib and os.path.isfile(typelib) and typelib not in carried:
                carried.add(typelib)
                rules.add_data(typelib, TYPELIBS_DEST + "/"
                               + os.path.basename(typelib))
            for soname, path in libraries:
                if path and (soname, path) not in carried:
                    carried.add((soname, path))
                    rules.add_binary(path, soname)
    if carried:
        rules.runtime_hook("gi_typelibs.py")
