"""Assembles the bundle of one application, in phases: the script checked,
its imports collected (with the rules for the native libraries), the files
added (the interpreter, the base library, extension modules, libraries and
data), the modules compiled into the archive's entries (options, the
bootstrap module, the PYZ, run-time hooks, scripts), then the shared
libraries the packed files need, the glibc floor they set, and what the
splash screen needs."""

import importlib.util
import marshal
import os
from typing import Iterable, List, Optional, Set, Tuple, cast

from quenza import RUNTIME_DIR, QuenzaError
from quenza.base import progress
from quenza.collection import collect, own_directory
from quenza.compiled import pyz, runtime_hooks, sources
from quenza.compiled.base_library import build_base_library
from quenza.compiled.compiler import bootstrap_code, compile_modules
from quenza.format import archive, names
from quenza.native import libraries, library_rules
from quenza.native.interpreter import (check_python_version, python_library,
                                       python_version_number)
from quenza.options.build_options import (BuildOptions,
                                          interpreter_option_name,
                                          optimize_level, option_texts)
from quenza.output.bundle import Bundle, BundleFile, check_unique_files
from quenza.pipeline import traced
from quenza.pipeline.splash_files import add_splash_entry, add_splash_files
from quenza.pipeline.wanted import (ADDED_DATA, added_data, wanted,
                                    warnings_at_startup)

# What the multiprocessing child script runs in a process that
# multiprocessing started, instead of the application
# (qnz_bootstrap.run_child_command).
CHILD_SOURCE = '__import__(%r).run_child_command()\n' % names.BOOTSTRAP_NAME
# Always copied: base_library.zip's deflated codecs need it.
ALWAYS_EXTENSIONS = ("zlib",)
# The splash module is in every PYZ, so that code using it runs with and
# without a splash screen; the packer's copy wins over one beside the
# script, as it speaks the bootloader's protocol. Besides the interpreter's
# built-in modules it needs only the extensions named here, and only when
# there is a splash screen.
SPLASH_EXTENSIONS = ("_socket",)
# Why a shared library of a package's directory is shipped.
PACKAGE_LIBRARY = "a shared library in a collected package's directory"
# --splash-close-on-start: a script entry run just before the entry script.
SPLASH_CLOSE_SOURCE = "__import__(%r).close()\n" % names.SPLASH_MODULE


def make_bundle(options: BuildOptions,
                reporter: Optional[progress.Reporter] = None) -> Bundle:
    """Collects and compiles the application of ``options`` into a Bundle,
    telling ``reporter`` (a progress.Reporter) what it does."""
    reporter = reporter or progress.silent()
    check_python_version()
    script_name = _script_name(options.script)
    library = python_library()
    reporter.phase("analysing the imports of %s" % options.script)
    found, extensions = _collect(options, library, reporter)
    reporter.phase("collecting files")
    bundle = Bundle(python_version=python_version_number(),
                    python_library=os.path.basename(library),
                    collection=found)
    base_names = _add_files(bundle, found, options, library, extensions)
    reporter.phase("compiling modules")
    _add_entries(bundle, found, options, base_names, script_name, reporter)
    if options.splash:
        splash_names = add_splash_files(bundle)
    for text in add_needed_libraries(bundle):
        reporter.warning(text)
    add_glibc_floor(bundle)
    if options.splash:
        add_splash_entry(bundle, options.splash, options.splash_script,
                         splash_names)
    check_unique_files(bundle)
    for bf in bundle.files:
        reporter.item(bf.dest, bf.why)
    return bundle


def _script_name(script: str) -> str:
    """The name of the script's entry; QuenzaError when the script is
    missing or its name would read as an interpreter option."""
    if not os.path.isfile(script):
        raise QuenzaError("script not found: %s" % script)
    script_name = os.path.splitext(os.path.basename(script))[0]
    try:
        script_name.encode("utf-8")
    except UnicodeEncodeError:
        raise QuenzaError("the name of %r is not UTF-8, which the archive's "
                          "entry names are: rename the script" % script)
    if interpreter_option_name(script_name):
        raise QuenzaError(
            "the bootloader would read the name of %s as the interpreter "
            "option %r: rename the script" % (script, script_name))
    return script_name


def _collect(options: BuildOptions, library: str,
             reporter: progress.Reporter
             ) -> Tuple[collect.Collection, List[collect.ExtensionModule]]:
    """What the application imports, with what the rules of the native
    libraries it carries add, and its extension modules."""
    trace = traced.load(options.trace)
    asked = wanted(options)
    asked.traced_imports = traced.modules(trace)
    found = collect.collect(options.script, wanted=asked,
                            hooks_dirs=options.hooks_dirs)
    if trace is not None:
        for text in traced.apply(trace, found, options.script,
                                 options.on_disk):
            reporter.warning(text)
        if options.trace_check:
            assert options.trace is not None
            traced.check(found, options.trace)
    for name in found.missing:
        if name == names.SPLASH_MODULE:
            continue
        reporter.warning("module %s, imported by the application, not found"
                         % name)
    extensions = _extensions(found,
                             SPLASH_EXTENSIONS if options.splash else ())
    library_rules.apply(
        found, [(library, library)] + [(e.dest, e.source) for e in extensions]
        + [(dest, source) for source, dest in found.binaries]
        + [(dest, source) for source, dest in found.package_libraries],
        collect.search_path(options.script), options.hooks_dirs)
    for text in found.warnings:
        reporter.warning(text)
    return found, extensions


def _add_files(bundle: Bundle, found: collect.Collection,
               options: BuildOptions, library: str,
               extensions: List[collect.ExtensionModule]) -> Set[str]:
    """Adds the run directory's files: the interpreter, the base library,
    extension modules, binaries, data, metadata and what rules wrote.
    Returns the names of the modules the base library holds."""
    base_zip, base_names = build_base_library(
        optimize_level(options.python_options),
        [m.name for m in found.modules
         if m.name.split(".")[0] == "encodings"],
        warnings=warnings_at_startup(options.python_options),
        with_source=options.source == sources.ALL,
        python_options=options.python_options)
    files = bundle.files
    files.append(BundleFile(bundle.python_library, source=library,
                            binary=True, why="the interpreter"))
    files.append(BundleFile(names.BASE_LIBRARY_NAME, data=base_zip,
                            why="what interpreter start-up imports"))
    for ext in extensions:
        files.append(BundleFile(ext.dest, source=ext.source, binary=True,
                                why=_why_module(found, ext.name,
                                                "extension module")))
    for source, dest in found.binaries:
        files.append(BundleFile(dest, source=source, binary=True,
                                why=found.traced_why.get(
                                    dest, "a rule or --add-binary")))
    for source, dest in found.package_libraries:
        files.append(BundleFile(dest, source=source, binary=True,
                                why=PACKAGE_LIBRARY))
    data = [(s, d, found.traced_why.get(d, "data of a collected package"))
            for s, d in found.data_files]
    data += [(s, d, "metadata of a collected distribution")
             for s, d in found.metadata_files]
    data += [(s, d, ADDED_DATA) for s, d in added_data(options.add_data)]
    for source, dest, why in data:
        files.append(BundleFile(dest, source=source, why=why))
    for dest, text in found.written_files:
        files.append(BundleFile(dest, data=text, why="written by a rule"))
    return base_names


def _add_entries(bundle: Bundle, found: collect.Collection,
                 options: BuildOptions, base_names: Set[str],
                 script_name: str, reporter: progress.Reporter) -> None:
    """Compiles the modules outside the base library and the script, and
    adds the archive's entries in the order the bootloader runs them."""
    optimize = optimize_level(options.python_options)
    packed = [m for m in found.modules
              if m.name not in base_names and m.name != names.SPLASH_MODULE]
    disk_packages = on_disk_packages(packed, options.on_disk +
                                     found.traced_on_disk)
    on_disk = [m for m in packed if _inside(m.name, disk_packages)]
    in_pyz = [m for m in packed if not _inside(m.name, disk_packages)]
    script_module = collect.PythonModule("__main__", False, options.script,
                                         script_name + ".py")
    *codes, splash_code, script_code = compile_modules(
        in_pyz + on_disk + [splash_module(), script_module], optimize)
    modules = [(m.name, m.is_package, code)
               for m, code in zip(in_pyz, codes)]
    for m, code in zip(on_disk, codes[len(in_pyz):]):
        package = next(p for p in disk_packages if _inside(m.name, [p]))
        reason = "--on-disk" if package in options.on_disk else \
            "the trace saw it listed" if package in found.traced_on_disk \
            else "it lists its own directory"
        # As installed: the source, which code listing the directory
        # looks for ("*.py"), and its compiled code in __pycache__, which
        # the import system takes without reading the source.
        source = _module_source(m)
        why = "module of %s, on disk: %s" % (package, reason)
        bundle.files.append(BundleFile(m.filename, data=source, why=why))
        bundle.files.append(BundleFile(
            cached_name(m.filename, optimize),
            data=unchecked_pyc(code, source), why=why))
    modules.append((names.SPLASH_MODULE, False, splash_code))
    reporter.count(len(in_pyz), len(in_pyz))
    for m in in_pyz:
        reporter.item(m.name, _why_module(found, m.name, "module"))
    reporter.item(names.SPLASH_MODULE,
                  "module, the splash screen's, always shipped")
    texts = sources.module_sources(in_pyz + [script_module], options.script,
                                   options.source)
    # Children that multiprocessing starts re-run the script's code as
    # __mp_main__; the PYZ carries it for them.
    uses_multiprocessing = any(m.name == "multiprocessing"
                               for m in found.modules)
    entries = bundle.entries
    entries += [archive.option_entry(t) for t in option_texts(options)]
    entries += [
        archive.Entry(names.BOOTSTRAP_NAME, names.TYPE_MODULE,
                      data=marshal.dumps(bootstrap_code())),
        archive.Entry(names.PYZ_NAME, names.TYPE_PYZ, data=pyz.build_pyz(
            modules, texts,
            main=script_code if uses_multiprocessing else None)),
    ] + runtime_hooks.hook_entries(found.runtime_hooks, optimize)
    # After the run-time hooks, so that children get their set-up too.
    if uses_multiprocessing:
        entries.append(_script_entry(names.CHILD_SCRIPT_NAME, CHILD_SOURCE,
                                     optimize=-1))
    if options.splash_close_on_start:
        entries.append(_script_entry(names.SPLASH_CLOSE_SCRIPT_NAME,
                                     SPLASH_CLOSE_SOURCE, optimize))
    entries.append(archive.Entry(script_name, names.TYPE_SCRIPT,
                                 data=script_code))


def on_disk_packages(modules: List[collect.PythonModule],
                     asked: Iterable[str]) -> List[str]:
    """The packages among ``modules`` to ship as .pyc files on disk: those
    asked for (--on-disk; QuenzaError for one not collected) and those
    whose code lists their own directory."""
    collected = {m.name for m in modules if m.is_package}
    for name in asked:
        if name not in collected:
            raise QuenzaError("--on-disk %s: no package %s among the "
                              "collected modules (outside the base "
                              "library)" % (name, name))
    found = own_directory.listing_packages(
        (m.name, m.is_package, m.source) for m in modules)
    chosen = sorted(set(asked) | set(found))
    # A package inside another one chosen comes with it.
    return [p for p in chosen if not _inside(p.rpartition(".")[0], chosen)]


def _inside(name: str, packages: Iterable[str]) -> bool:
    return any(name == p or name.startswith(p + ".") for p in packages)


def unchecked_pyc(code: bytes, source: bytes) -> bytes:
    """A hash-based .pyc file for marshalled ``code`` that the import
    system's source loader takes without checking it against ``source``
    (flags 0b01: hash-based, unchecked): an unpacked file's time stamps
    mean nothing."""
    # typeshed has source_hash give an int; it gives the 8 bytes
    digest = cast(bytes, importlib.util.source_hash(source))
    return importlib.util.MAGIC_NUMBER + (1).to_bytes(4, "little") + \
        digest + code


def cached_name(filename: str, optimize: int) -> str:
    """Where the import system looks for the compiled ``filename``
    ("pkg/mod.py") at the optimization level ``optimize``."""
    return importlib.util.cache_from_source(
        filename, optimization=optimize or "")


def _module_source(module: collect.PythonModule) -> bytes:
    if module.source == os.devnull:  # a namespace package's empty __init__
        return b""
    try:
        with open(module.source, "rb") as f:
            return f.read()
    except OSError as e:
        raise QuenzaError("cannot read %s: %s" % (module.source, e.strerror))


def _script_entry(name: str, source: str, optimize: int) -> archive.Entry:
    """A script entry of the packer's own, compiled from ``source``."""
    return archive.Entry(name, names.TYPE_SCRIPT, data=marshal.dumps(
        compile(source, name + ".py", "exec", dont_inherit=True,
                optimize=optimize)))


def _why_module(found, name, kind):
    """Why the build took module ``name``: who imported it first, as the
    module graph recorded it."""
    node = found.graph.node(name) if found.graph else None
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


def add_needed_libraries(bundle: Bundle) -> List[str]:
    """Adds, beside libpython, every shared library that the bundle's ELF
    files need and the system may lack (libraries.resolve); notes the
    newest glibc version they need in ``bundle.needed``. Returns warnings
    for what the libraries of package directories need and this machine
    lacks: those libraries are shipped, though they cannot load here."""
    packed = [(bf.dest, bf.source) for bf in bundle.files
              if bf.binary and bf.source is not None]
    top_level = {bf.dest for bf in bundle.files if "/" not in bf.dest}
    optional = {bf.dest for bf in bundle.files if bf.why == PACKAGE_LIBRARY}
    needed = libraries.resolve(packed, provided=top_level, optional=optional)
    bundle.needed = needed
    for library in needed.libraries:
        bundle.files.append(BundleFile(library.name, source=library.path,
                                       binary=True, why="a shared library "
                                       "that the packed files need"))
    return ["shared library %s: the library is shipped, but cannot load "
            "without it" % text for text in needed.not_found]


def add_glibc_floor(bundle: Bundle) -> None:
    """Records the newest glibc version the packed files need (what
    add_needed_libraries noted) as an option entry after the others, so
    that the bootloader can refuse an older system naming both versions.
    Only MAJOR.MINOR is written: a floor of 2.3.4 is recorded as 2.3, which
    never refuses a system the files run on."""
    if bundle.needed is None or not bundle.needed.glibc:
        return
    version = tuple(bundle.needed.glibc) + (0,)
    text = "%s %d.%d" % (names.OPTION_GLIBC_FLOOR, version[0], version[1])
    entries = bundle.entries
    at = next((i for i, e in enumerate(entries)
               if e.type_code != names.TYPE_OPTION), len(entries))
    entries.insert(at, archive.option_entry(text))


def splash_module() -> collect.PythonModule:
    """The quenza_splash module as the packer ships it."""
    return collect.PythonModule(
        names.SPLASH_MODULE, False,
        os.path.join(RUNTIME_DIR, names.SPLASH_MODULE + ".py"),
        names.SPLASH_MODULE + ".py")


def _extensions(found: collect.Collection, also: Iterable[str] = ()
                ) -> List[collect.ExtensionModule]:
    """The collected extension modules, those always needed and those
    named in ``also``."""
    extensions = list(found.extensions)
    for name in ALWAYS_EXTENSIONS + tuple(also):
        if not any(e.name == name for e in extensions):
            extra = collect.extension_module(name)
            if extra is not None:
                extensions.append(extra)
    return extensions
