"""The bundle: everything an application consists of, before it is written
out in either layout. Files go to the run directory (beside the executable,
or unpacked from its archive); entries are read by the bootloader from the
archive itself."""

import marshal
import os
import sys
from dataclasses import dataclass, field
from typing import List, Optional

from . import (QuenzaError, archive, collect, hooks, libraries, pyz,
               runtime_hooks, sources, splash)
from .compiler import (BOOTSTRAP_NAME, bootstrap_code, build_base_library,
                       compile_module)
from .interpreter import (check_python_version, python_library,
                          python_version_number)
from .options import interpreter_option_name, optimize_level, option_texts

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


def added_data(specs, option="--add-data"):
    """(source, dest) of every file that --add-data SRC[:DEST] names: a
    file, or a directory taken with everything in it, placed at DEST
    (default: SRC's own name) in the run directory."""
    files = []
    for spec in specs:
        source, _, dest = spec.partition(":")
        dest = (dest or os.path.basename(os.path.normpath(source))).strip("/")
        parts = dest.split("/")
        if not dest or any(p in ("", ".", "..") for p in parts):
            raise QuenzaError("%s %s: DEST must be a relative path "
                              "without '.' or '..'" % (option, spec))
        if os.path.isfile(source) and interpreter_option_name(dest):
            raise QuenzaError("%s %s: the bootloader would read the "
                              "entry name %r as an interpreter option"
                              % (option, spec, dest))
        if os.path.isfile(source):
            files.append((source, dest))
        elif os.path.isdir(source):
            for top, dirs, names in os.walk(source):
                dirs.sort()
                for name in sorted(names):
                    path = os.path.join(top, name)
                    rel = os.path.relpath(path, source).replace(os.sep, "/")
                    files.append((path, dest + "/" + rel))
        else:
            raise QuenzaError("%s %s: %s not found" % (option, spec, source))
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
        runtime_hooks=[os.path.abspath(p) for p in options.runtime_hooks])


def add_splash(bundle, image_path, script_path=None, **found):
    """What ``--splash`` adds: the Tcl/Tk files (laid out like the
    application's other files, so unpacked in one-file mode and copied
    beside the executable in onedir mode) and the 'l' entry. ``found`` may
    name tcl_library, tk_library and tk_script_dir instead of searching."""
    files = splash.requirement_files(**found)
    entry = splash.splash_entry(image_path, script_path,
                                [name for name, _, _ in files])
    taken = {bf.dest for bf in bundle.files}
    for name, source, binary in files:
        if name not in taken:
            bundle.files.append(BundleFile(name, source=source, binary=binary))
    bundle.entries.append(entry)


def make_bundle(options):
    """Collects and compiles the application of ``options`` into a Bundle."""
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
    found = collect.collect(script, wanted=wanted(options),
                            hooks_dirs=options.hooks_dirs)
    for name in found.missing:
        if name == SPLASH_MODULE:
            continue
        print("quenza: warning: module %s, imported by the application, "
              "not found" % name, file=sys.stderr)
    for text in found.warnings:
        print("quenza: warning: %s" % text, file=sys.stderr)
    base_zip, base_names = build_base_library(
        optimize, with_source=options.source == sources.ALL)

    bundle = Bundle(python_version=python_version_number(),
                    python_library=os.path.basename(library),
                    collection=found)
    bundle.files.append(BundleFile(bundle.python_library, source=library,
                                   binary=True))
    bundle.files.append(BundleFile(BASE_LIBRARY, data=base_zip))
    splash_extensions = SPLASH_EXTENSIONS if options.splash else ()
    for ext in _extensions(found, splash_extensions):
        bundle.files.append(BundleFile(ext.dest, source=ext.source,
                                       binary=True))
    for source, dest in found.binaries:
        bundle.files.append(BundleFile(dest, source=source, binary=True))
    for source, dest in found.data_files + found.metadata_files + \
            added_data(options.add_data):
        bundle.files.append(BundleFile(dest, source=source))

    in_pyz = [m for m in found.modules
              if m.name not in base_names and m.name != SPLASH_MODULE]
    modules = [(m.name, m.is_package, compile_module(m, optimize))
               for m in in_pyz]
    modules.append((SPLASH_MODULE, False,
                    compile_module(splash_module(), optimize)))
    script_module = collect.PythonModule("__main__", False, script,
                                         script_name + ".py")
    script_code = compile_module(script_module, optimize)
    texts = sources.module_sources(in_pyz + [script_module], script,
                                   options.source)
    # Children that multiprocessing starts re-run the script's code as
    # __mp_main__; the PYZ carries it for them.
    uses_multiprocessing = any(m.name == "multiprocessing"
                               for m in found.modules)
    bundle.entries += [archive.option_entry(t) for t in option_texts(options)]
    bundle.entries += [
        archive.Entry(BOOTSTRAP_NAME, archive.TYPE_MODULE,
                      data=marshal.dumps(bootstrap_code())),
        archive.Entry(PYZ_NAME, archive.TYPE_PYZ, data=pyz.build_pyz(
            modules, texts,
            main=script_code if uses_multiprocessing else None)),
    ] + runtime_hooks.hook_entries(found.runtime_hooks, optimize)
    # After the run-time hooks, so that children get their set-up too.
    if uses_multiprocessing:
        bundle.entries.append(archive.Entry(
            CHILD_SCRIPT, archive.TYPE_SCRIPT, data=marshal.dumps(
                compile(CHILD_SOURCE, CHILD_SCRIPT + ".py", "exec",
                        dont_inherit=True))))
    if options.splash_close_on_start:
        bundle.entries.append(archive.Entry(
            SPLASH_CLOSE_SCRIPT, archive.TYPE_SCRIPT,
            data=marshal.dumps(compile(SPLASH_CLOSE_SOURCE,
                                       SPLASH_CLOSE_SCRIPT + ".py", "exec",
                                       dont_inherit=True,
                                       optimize=optimize))))
    bundle.entries.append(archive.Entry(script_name, archive.TYPE_SCRIPT,
                                        data=marshal.dumps(script_code)))
    if options.splash:
        add_splash(bundle, options.splash, options.splash_script)
    add_needed_libraries(bundle)
    check_unique_files(bundle)
    return bundle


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
                                       binary=True))


def splash_module():
    """The quenza_splash module as the packer ships it."""
    return collect.PythonModule(
        SPLASH_MODULE, False,
        os.path.join(collect.PACKER_DIR, SPLASH_MODULE + ".py"),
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
