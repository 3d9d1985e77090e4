"""The bundle: everything an application consists of, before it is written
out in either layout. Files go to the run directory (beside the executable,
or unpacked from its archive); entries are read by the bootloader from the
archive itself."""

import marshal
import os
import stat
from dataclasses import dataclass, field
from typing import List, Optional

from quenza import RUNTIME_DIR, QuenzaError
from quenza.format import archive, names
from quenza.collection import collect, hooks
from quenza.native import libraries, library_rules
from quenza.base import progress, walk
from quenza.compiled import pyz, runtime_hooks, sources
from quenza.output import splash
from quenza.compiled.compiler import (BOOTSTRAP_NAME, bootstrap_code,
                                      build_base_library, compile_modules)
from quenza.native.interpreter import (check_python_version, python_library,
                                       python_version_number)
from quenza.options.build_options import (interpreter_option_name,
                                          optimize_level, option_texts)

PYZ_NAME = "PYZ.pyz"
BASE_LIBRARY = "base_library.zip"
# The script entry that, in a process multiprocessing started, runs what it
# was started for instead of the application (qnz_bootstrap.run_child_command).
CHILD_SCRIPT = "qnz_multiprocessing"
CHILD_SOURCE = '__import__("qnz_bootstrap").run_child_command()\n'
# Always copied: base_library.zip's deflated codecs need it.
ALWAYS_EXTENSIONS = ("zlib",)
# In every PYZ, so that code using it runs with and without a splash screen;
# the packer's copy wins over one beside the script, as it speaks the
# bootloader's protocol. Besides the interpreter's built-in modules it needs
# only the extensions named here, and only when there is a splash screen.
SPLASH_MODULE = "quenza_splash"
SPLASH_EXTENSIONS = ("_socket",)
# --splash-close-on-start: a script entry run just before the entry script.
SPLASH_CLOSE_SCRIPT = "_qnz_splash_close"
SPLASH_CLOSE_SOURCE = "__import__(%r).close()\n" % SPLASH_MODULE


@dataclass
class BundleFile:
    """A file the application needs on disk, relative to its run directory.
    ``binary`` files (shared libraries, extension modules) get mode 0700
    when unpacked and are stripped of debug sections and unneeded symbols."""
    dest: str
    source: Optional[str] = None
    data: bytes = b""
    binary: bool = False
    why: str = ""                   # what made the build take it
    # Set when another application of the same build carries the file:
    # its executable's path and the directory its files are in.
    shared_from: Optional["Provider"] = None


@dataclass
class Provider:
    """An application of the same build whose copy of a file others use."""
    executable: str         # its final path (DIR/NAME or DIR/NAME/NAME)
    files_dir: str          # where its files lie on disk (onedir), or ""
    onedir: bool


@dataclass
class Bundle:
    """What the application consists of: files for the run directory and
    archive entries (options, bootstrap modules, PYZ, scripts, and whatever
    else the bootloader reads from the archive, such as a splash resource).
    The writers put the files first, then ``entries`` in their order."""
    python_version: int
    python_library: str
    files: List[BundleFile] = field(default_factory=list)
    entries: List[archive.Entry] = field(default_factory=list)
    collection: Optional[collect.Collection] = None  # what was found
    # What add_needed_libraries found: libraries.Resolution
    needed: Optional[libraries.Resolution] = None
    # The names the splash resource lists: in one-file mode its bootloader
    # stages them from its own archive, so they are never shared.
    splash_requirements: List[str] = field(default_factory=list)


def added_data(specs, option="--add-data"):
    """(source, dest) of every file that --add-data SRC[:DEST] names: a
    file, or a directory taken with everything in it, placed at DEST
    (default: SRC's own name) in the run directory."""
    files = []
    for spec in specs:
        source, _, dest = spec.partition(":")
        if dest.startswith("/"):
            raise QuenzaError(
                "--add-data %s: DEST %s is absolute, but added files go "
                "under the directory the application runs from "
                "(sys._ZEBPASS): give a relative DEST such as %s"
                % (spec, dest, dest.strip("/") or "data"))
        dest = (dest or os.path.basename(os.path.normpath(source))).strip("/")
        parts = dest.split("/")
        if not dest or any(p in ("", ".", "..") for p in parts):
            raise QuenzaError("%s %s: DEST must be a relative path "
                              "without '.' or '..'" % (option, spec))
        try:
            mode = os.stat(source).st_mode
        except OSError as e:
            raise QuenzaError("%s %s: %s: %s"
                              % (option, spec, source, e.strerror))
        if stat.S_ISREG(mode) and interpreter_option_name(dest):
            raise QuenzaError("%s %s: the bootloader would read the "
                              "entry name %r as an interpreter option"
                              % (option, spec, dest))
        if stat.S_ISREG(mode):
            files.append((source, dest))
        elif stat.S_ISDIR(mode):
            files += [(path, dest + "/" + rel)
                      for path, rel in walk.files(source)]
        else:
            raise QuenzaError("%s %s: %s is %s, not a file or a directory"
                              % (option, spec, source, walk.kind_of(mode)))
    return files


def wanted(options):
    """What the command line asks for beyond the imports."""
    for path in options.runtime_hooks:
        if not os.path.isfile(path):
            raise QuenzaError("--runtime-hook %s: file not found" % path)
    return hooks.Wanted(
        hidden_imports=list(options.hidden_imports),
        submodules=[(p, None) for p in options.collect_submodules +
                    options.collect_all],
        data_packages=options.collect_data + options.collect_all,
        metadata=list(options.copy_metadata),
        excludes=list(options.exclude_modules),
        binaries=added_data(options.add_binary, "--add-binary"),
        runtime_hooks=[os.path.abspath(p) for p in options.runtime_hooks],
        startup_warnings=_warnings_at_startup(options.python_options))


def _warnings_at_startup(python_options):
    """True when the interpreter options make start-up import the warnings
    module (warning filters; development mode sets one)."""
    return any(o.startswith("W") or o == "X dev" for o in python_options)


def add_splash(bundle, image_path, script_path=None, **found):
    """What ``--splash`` adds: the Tcl/Tk files and the 'l' entry, for a
    bundle whose shared libraries are resolved already (make_bundle puts
    the two steps around add_needed_libraries)."""
    names = add_splash_files(bundle, **found)
    add_splash_entry(bundle, image_path, script_path, names)


def add_splash_files(bundle, **found):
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


def add_splash_entry(bundle, image_path, script_path, names):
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


def make_bundle(options, reporter=None):
    """Collects and compiles the application of ``options`` into a Bundle,
    telling ``reporter`` (a progress.Reporter) what it does."""
    reporter = reporter or progress.silent()
    check_python_version()
    script = options.script
    if not os.path.isfile(script):
        raise QuenzaError("script not found: %s" % script)
    script_name = os.path.splitext(os.path.basename(script))[0]
    if interpreter_option_name(script_name):
        raise QuenzaError(
            "the bootloader would read the name of %s as the interpreter "
            "option %r: rename the script" % (script, script_name))
    library = python_library()
    optimize = optimize_level(options.python_options)
    reporter.phase("analysing the imports of %s" % script)
    found = collect.collect(script, wanted=wanted(options),
                            hooks_dirs=options.hooks_dirs)
    for name in found.missing:
        if name == SPLASH_MODULE:
            continue
        reporter.warning("module %s, imported by the application, not found"
                         % name)
    splash_extensions = SPLASH_EXTENSIONS if options.splash else ()
    extensions = _extensions(found, splash_extensions)
    library_rules.apply(
        found, [(library, library)] + [(e.dest, e.source) for e in extensions]
        + [(dest, source) for source, dest in found.binaries],
        collect.search_path(script), options.hooks_dirs)
    for text in found.warnings:
        reporter.warning(text)
    reporter.phase("collecting files")
    base_zip, base_names = build_base_library(
        optimize, [m.name for m in found.modules
                   if m.name.split(".")[0] == "encodings"],
        warnings=_warnings_at_startup(options.python_options),
        with_source=options.source == sources.ALL,
        python_options=options.python_options)

    bundle = Bundle(python_version=python_version_number(),
                    python_library=os.path.basename(library),
                    collection=found)
    bundle.files.append(BundleFile(bundle.python_library, source=library,
                                   binary=True, why="the interpreter"))
    bundle.files.append(BundleFile(BASE_LIBRARY, data=base_zip,
                                   why="what interpreter start-up imports"))
    for ext in extensions:
        bundle.files.append(BundleFile(ext.dest, source=ext.source,
                                       binary=True, why=_why_module(
                                           found, ext.name, "extension "
                                           "module")))
    for source, dest in found.binaries:
        bundle.files.append(BundleFile(dest, source=source, binary=True,
                                       why="a rule or --add-binary"))
    data = [(s, d, "data of a collected package") for s, d in
            found.data_files]
    data += [(s, d, "metadata of a collected distribution")
             for s, d in found.metadata_files]
    data += [(s, d, "--add-data") for s, d in added_data(options.add_data)]
    for source, dest, why in data:
        bundle.files.append(BundleFile(dest, source=source, why=why))
    for dest, text in found.written_files:
        bundle.files.append(BundleFile(dest, data=text, why="written by a rule"))

    reporter.phase("compiling modules")
    in_pyz = [m for m in found.modules
              if m.name not in base_names and m.name != SPLASH_MODULE]
    script_module = collect.PythonModule("__main__", False, script,
                                         script_name + ".py")
    *codes, splash_code, script_code = compile_modules(
        in_pyz + [splash_module(), script_module], optimize)
    modules = [(m.name, m.is_package, code)
               for m, code in zip(in_pyz, codes)]
    modules.append((SPLASH_MODULE, False, splash_code))
    reporter.count(len(in_pyz), len(in_pyz))
    for m in in_pyz:
        reporter.item(m.name, _why_module(found, m.name, "module"))
    reporter.item(SPLASH_MODULE, "module, the splash screen's, always shipped")
    texts = sources.module_sources(in_pyz + [script_module], script,
                                   options.source)
    # Children that multiprocessing starts re-run the script's code as
    # __mp_main__; the PYZ carries it for them.
    uses_multiprocessing = any(m.name == "multiprocessing"
                               for m in found.modules)
    bundle.entries += [archive.option_entry(t) for t in option_texts(options)]
    bundle.entries += [
        archive.Entry(BOOTSTRAP_NAME, names.TYPE_MODULE,
                      data=marshal.dumps(bootstrap_code())),
        archive.Entry(PYZ_NAME, names.TYPE_PYZ, data=pyz.build_pyz(
            modules, texts,
            main=script_code if uses_multiprocessing else None)),
    ] + runtime_hooks.hook_entries(found.runtime_hooks, optimize)
    # After the run-time hooks, so that children get their set-up too.
    if uses_multiprocessing:
        bundle.entries.append(archive.Entry(
            CHILD_SCRIPT, names.TYPE_SCRIPT, data=marshal.dumps(
                compile(CHILD_SOURCE, CHILD_SCRIPT + ".py", "exec",
                        dont_inherit=True))))
    if options.splash_close_on_start:
        bundle.entries.append(archive.Entry(
            SPLASH_CLOSE_SCRIPT, names.TYPE_SCRIPT,
            data=marshal.dumps(compile(SPLASH_CLOSE_SOURCE,
                                       SPLASH_CLOSE_SCRIPT + ".py", "exec",
                                       dont_inherit=True,
                                       optimize=optimize))))
    bundle.entries.append(archive.Entry(script_name, names.TYPE_SCRIPT,
                                        data=script_code))
    if options.splash:
        splash_names = add_splash_files(bundle)
    add_needed_libraries(bundle)
    if options.splash:
        add_splash_entry(bundle, options.splash, options.splash_script,
                         splash_names)
    for bf in bundle.files:
        reporter.item(bf.dest, bf.why)
    check_unique_files(bundle)
    return bundle


def _why_module(found, name, kind):
    """Why the build took module ``name``: who imported it first, as the
    module graph recorded it."""
    node = found.graph.nodes.get(name) if found.graph else None
    if node is None:
        return kind
    if node.whole:
        why = "taken with the application's own package"
    elif node.found_by.startswith("-") or " " in node.found_by:
        why = node.found_by              # an option or a rule
    elif node.found_by:
        why = "imported by %s" % ("the script" if node.found_by == "__main__"
                                  else node.found_by)
    else:
        why = "the application's script"
    return "%s, %s" % (kind, why)


def add_needed_libraries(bundle):
    """Adds, beside libpython, every shared library that the bundle's ELF
    files need and the system may lack (libraries.resolve); notes the
    newest glibc version they need in ``bundle.needed``."""
    packed = [(bf.dest, bf.source) for bf in bundle.files
              if bf.binary and bf.source is not None]
    top_level = {bf.dest for bf in bundle.files if "/" not in bf.dest}
    bundle.needed = libraries.resolve(packed, provided=top_level)
    for library in bundle.needed.libraries:
        bundle.files.append(BundleFile(library.name, source=library.path,
                                       binary=True, why="a shared library "
                                       "that the packed files need"))


def splash_module():
    """The quenza_splash module as the packer ships it."""
    return collect.PythonModule(
        SPLASH_MODULE, False,
        os.path.join(RUNTIME_DIR, SPLASH_MODULE + ".py"),
        SPLASH_MODULE + ".py")


def _extensions(found, also=()):
    """The collected extension modules, those always needed and those
    named in ``also``."""
    extensions = list(found.extensions)
    for name in ALWAYS_EXTENSIONS + tuple(also):
        if not any(e.name == name for e in extensions):
            extra = collect.extension_module(name)
            if extra is not None:
                extensions.append(extra)
    return extensions


def check_unique_files(bundle):
    """QuenzaError when two files of the bundle would have the same path."""
    seen = {}
    for bf in bundle.files:
        if bf.dest in seen:
            raise QuenzaError("two files would be %s: %s and %s"
                              % (bf.dest, seen[bf.dest], bf.source or
                                 "generated data"))
        seen[bf.dest] = bf.source or "generated data"
