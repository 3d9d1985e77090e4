"""Finding what an application needs: the entry script and every module it
imports, transitively (the module graph of quenza.graph, on the search
path of the interpreter running the packer, which is the one being
packaged), the extension modules among them, the data inside every
collected package, the metadata of the distributions that provide them,
and what the rules files (quenza.hooks) add for imports no source shows.
The application's own packages (beside the script) are taken whole once
imported; nothing that is not imported is collected."""

import fnmatch
import importlib.machinery
import os
import re
import sys
import sysconfig
from dataclasses import dataclass, field
from typing import (Any, Callable, Dict, Iterable, List, Optional, Set,
                    Tuple, TypeVar)

from quenza import PACKER_DIR, QuenzaError
from quenza.collection import (graph, hooks, imports, metadata, probe,
                               startup)
from quenza.base import walk
from quenza.collection.graph import ModuleGraph, Use


# Modules that C code imports by name, where no source shows it.
IMPLICIT_IMPORTS = {
    "time": ["_strptime"],
    "_datetime": ["_strptime"],
    "_pickle": ["copyreg", "_compat_pickle"],
    "_elementtree": ["xml.etree.ElementPath"],
    "_json": ["json.decoder"],
    "_decimal": ["numbers", "collections", "contextvars"],
    "pyexpat": ["xml.parsers.expat.errors"],
    # codecs that C code looks up by name: host names go through "idna"
    "_socket": ["encodings.idna"],
}

# Suffixes of files in a package directory that are code, not data.
CODE_SUFFIXES = (".py", ".pyc", ".pyo", ".pyi")
# Names of shared libraries that a package may load by path (ctypes, cffi,
# dlopen): libfoo.so, foo.so.1, libfoo.so.1.2.3, and extension modules'
# names, which every ".so" name also has.
SHARED_LIBRARY_NAME = re.compile(r".+\.so(\.[0-9]+)*")
ELF_MAGIC = b"\x7fELF"

_T = TypeVar("_T")


@dataclass
class PythonModule:
    name: str
    is_package: bool
    source: str      # the .py file (os.devnull for a namespace package)
    filename: str    # path relative to the run directory, "pkg/mod.py"


@dataclass
class ExtensionModule:
    name: str
    source: str
    dest: str        # "lib-dynload/x.so" or "pkg/x.so"


@dataclass
class Collection:
    modules: List[PythonModule] = field(default_factory=list)
    extensions: List[ExtensionModule] = field(default_factory=list)
    # (source, dest)
    data_files: List[Tuple[str, str]] = field(default_factory=list)
    metadata_files: List[Tuple[str, str]] = field(default_factory=list)
    # (dest, bytes)
    written_files: List[Tuple[str, bytes]] = field(default_factory=list)
    # (source, dest)
    binaries: List[Tuple[str, str]] = field(default_factory=list)
    # (source, dest) of the shared libraries in collected packages'
    # directories that are not collected extension modules
    package_libraries: List[Tuple[str, str]] = field(default_factory=list)
    runtime_hooks: List[str] = field(default_factory=list)
    missing: List[str] = field(default_factory=list)  # imported by own code
    graph: Optional[ModuleGraph] = None   # what was walked
    warnings: List[str] = field(default_factory=list)
    # (encodings module, what it imports) of the codecs not packed
    codecs_left_out: List[Tuple[str, List[str]]] = field(default_factory=list)
    # what a trace of the application added, and whether the collection
    # had found it by itself (quenza.pipeline.traced)
    traced_static: Set[str] = field(default_factory=set)
    traced_missing: List[str] = field(default_factory=list)
    traced: List[Any] = field(default_factory=list)
    traced_on_disk: List[str] = field(default_factory=list)
    # {dest: why} of the files and libraries only the trace brings
    traced_why: Dict[str, str] = field(default_factory=dict)
    # dest: the module (or library) whose rules added the file
    added_by: Dict[str, str] = field(default_factory=dict)


def relative_filename(name: str, is_package: bool) -> str:
    """The file name a module has under the run directory."""
    stem = name.replace(".", "/")
    return stem + "/__init__.py" if is_package else stem + ".py"


def search_path(script: str) -> List[str]:
    """Where modules are looked for: the script's directory, then the
    packer's interpreter's path without the packer's own directory. That
    is a directory of its own in a checkout and in PREFIX/lib/quenza, the
    one that holds quenza_main.py; installed by pip, the packer lies in a
    site-packages directory, which stays."""
    top = os.path.dirname(os.path.abspath(script))
    own = PACKER_DIR if os.path.isfile(
        os.path.join(PACKER_DIR, "quenza_main.py")) else None
    rest = [p for p in sys.path
            if p and os.path.abspath(p) != own and p != top]
    return [top] + rest


def syntax_error(path: str, error: Exception) -> QuenzaError:
    """The packer's error for a SyntaxError in the file at ``path``."""
    return graph.syntax_error(path, error)


def collect(script: str, hidden_imports: Iterable[str] = (),
            exclude: Iterable[str] = (),
            wanted: Optional[hooks.Wanted] = None,
            hooks_dirs: Iterable[str] = (),
            probe_timeout: float = probe.IMPORT_TIMEOUT) -> Collection:
    """Everything the application at ``script`` needs, as a Collection.
    ``wanted`` holds what the command line asks for beyond the imports;
    ``probe_timeout`` limits each child of the import probe (seconds).
    Raises QuenzaError when something asked for by name is not found."""
    wanted = wanted or hooks.Wanted()
    wanted.hidden_imports = list(hidden_imports) + wanted.hidden_imports
    wanted.excludes = list(exclude) + wanted.excludes
    collector = _Collector(script, wanted, hooks.RulesBook(hooks_dirs),
                           probe_timeout)
    collector.run()
    return collector.result()


def sysconfigdata_name() -> str:
    """The module sysconfig imports by a computed name."""
    name = getattr(sysconfig, "_get_sysconfigdata_name", None)
    if name is not None:
        return name()
    return "_sysconfigdata_%s_%s_%s" % (
        sys.abiflags, sys.platform,
        getattr(sys.implementation, "_multiarch", ""))


class _Collector:
    """One build's collection: the graph, grown until the rules, the
    implicit imports, the own packages and the import probe of the
    extension modules add nothing more."""

    def __init__(self, script: str, wanted: hooks.Wanted,
                 rules: hooks.RulesBook,
                 probe_timeout: float = probe.IMPORT_TIMEOUT) -> None:
        self.script = script
        self.wanted = wanted
        self.rules = rules
        self.path = search_path(script)
        self.own_dir = os.path.dirname(os.path.abspath(script))
        self.dists = metadata.index(self.path)
        self.graph = graph.ModuleGraph(self.path, self.own_dir,
                                       set(wanted.excludes),
                                       depends=self.dists.depends,
                                       on_add=self._apply_rules)
        self.done_optional = 0
        self.done_virtual = 0
        self.probed: Set[str] = set()
        self.probe_timeout = probe_timeout
        self.done_hidden = 0
        self.done_submodules = 0
        self.done_groups = 0
        # entry-point groups the code reads by name, and the (group,
        # distribution) pairs collected for them
        self.read_groups: Set[str] = set()
        self.read_groups_done: Set[Tuple[str, str]] = set()
        self.metadata: List[str] = []  # distribution names asked for
        # distributions the code reads by name
        self.read_metadata: List[str] = []
        self.warnings: List[str] = []
        # {codec module: what it imports} of the codecs not packed yet
        self.codecs_needing: Dict[str, List[str]] = {}
        # package_files of each (directory, package, whole) walked
        self.package_walks: Dict[Tuple[str, str, bool], Tuple[
            List[Tuple[str, str]], List[Tuple[str, str]]]] = {}
        # traced modules the collection found without the trace, and those
        # not found on the search path
        self.traced_static: Set[str] = set()
        self.traced_missing: List[str] = []

    def run(self):
        try:
            self._run()
        finally:
            self.graph.close_workers()
        self.warnings = self.graph.warnings + self.rules.warnings + \
            self.warnings

    def _run(self):
        self.graph.add_script(self.script)
        # Start-up runs these modules' top level only; what their functions
        # import lazily (io's deprecated OpenWrapper getter imports
        # warnings, and with it half the library) is collected when the
        # application imports it itself.
        self.graph.scan_top_level_only(startup.startup_modules())
        for name in startup.startup_modules(warnings=self.wanted.startup_warnings) + \
                list(startup.STARTUP_EXTENSIONS):
            self.graph.want(name, Use("interpreter start-up"))
        self.codecs_needing = self._sort_codecs()
        for name in self.wanted.hidden_imports:
            if self.graph.want(name, Use("--hidden-import")) is None and \
                    not self.graph.excluded(name):
                raise QuenzaError("hidden import %s not found" % name)
        self.done_hidden = len(self.wanted.hidden_imports)
        self._settle()
        self._traced()
        # Last, once the traced modules are in too.
        while self._when_collected():
            self._settle()

    def _settle(self) -> None:
        while True:
            self.graph.run()
            if self._grow() or self.graph.has_pending():
                continue
            if not self._probe() and not self._codecs():
                break

    def _when_collected(self) -> bool:
        """Runs what rules left for the end of the collection; True when
        that wants more modules."""
        todo, self.wanted.when_collected = self.wanted.when_collected, []
        for module, function in todo:
            hooks.run_rules(function, "of " + module, self.warnings)
        return bool(todo) and self._apply_wanted()

    def _traced(self) -> None:
        """Wants the modules a trace saw imported, once the collection
        without them is complete, so that the report can tell which of
        them it had found by itself."""
        traced = self.wanted.traced_imports
        if not traced:
            return
        self.traced_static = {n for n in traced
                              if self.graph.node(n) is not None}
        for name in traced:
            if name not in self.traced_static and \
                    self.graph.want(name, Use("the trace")) is None and \
                    not self.graph.excluded(name):
                self.traced_missing.append(name)
        self._settle()

    def _sort_codecs(self) -> Dict[str, List[str]]:
        """Wants every codec that needs no more than start-up brings (most
        of them: any may be looked up at run time, so they are packed);
        returns {codec module: what it imports} of the others, which
        import extension modules or libraries of their own."""
        light = set(startup.startup_modules()) | {"codecs", "_codecs", "sys"}
        others: Dict[str, List[str]] = {}
        names = startup.encodings_modules()[1:]
        for name, imported in zip(names, self.graph.imports_of(names)):
            if imported is None:
                continue
            needs = sorted(set(n for n in imported if n))
            if all(n in light or n in sys.builtin_module_names or
                   n.split(".")[0] == "encodings" for n in needs):
                self.graph.want(name, Use("interpreter start-up"))
            else:
                others[name] = needs
        return others

    def _codecs(self):
        """Wants the codecs whose name a collected module spells out, and
        those whose needs are collected anyway; True when that found new
        modules. A codec left out is noted for the report: it would fail
        to load without what it imports."""
        for name, needs in sorted(self.codecs_needing.items()):
            if self.graph.node(name) is not None:
                continue
            if self.graph.codec_named(name):
                self.graph.want(name, Use("a codec name in the code"))
            elif all(self.graph.node(n) is not None for n in needs):
                self.graph.want(name, Use("interpreter start-up"))
        return self.graph.has_pending()

    def _grow(self) -> bool:
        """Applies what the modules found since the last call bring;
        True when the graph has more to scan."""
        grew = False
        self._entry_points()
        for name in self.graph.take_distributions():
            if self.dists.find(name) is not None:
                self.read_metadata.append(name)
        for name in self.graph.take_added():
            node = self.graph.node(name)
            assert node is not None  # the graph has what it added
            for extra in IMPLICIT_IMPORTS.get(name, ()):
                self.graph.want(extra, Use(name, in_try=True))
            if name == "sysconfig":
                self.graph.want(sysconfigdata_name(), Use(name))
            if node.search is not None and name != "__main__":
                for path in self._data_scripts(node):
                    self.graph.follow_data_script(path, name)
            if node.own and node.is_package and name != "__main__":
                self._submodules(name, None, Use(name + " (whole package)"),
                                 whole=True)
        grew |= self._apply_wanted()
        self._read_groups()
        return grew or self.graph.has_pending()

    def _apply_rules(self, name: str) -> None:
        """Runs the rules of a module as soon as the graph adds it, so
        that the imports they say not to follow (of that module's own
        package among them) are known before the package is scanned."""
        self.rules.apply(name, hooks.Rules(name, self.wanted, self.path,
                                           self._package_dir,
                                           self.graph.names_imported_from))
        w = self.wanted
        for importer, imported in w.optional_imports[self.done_optional:]:
            self.graph.optional_imports(importer, [imported])
        self.done_optional = len(w.optional_imports)
        for package, table in w.virtual_packages[self.done_virtual:]:
            self.graph.virtual_package(package, table)
        self.done_virtual = len(w.virtual_packages)

    def _read_groups(self) -> None:
        """The modules that the entry points of a group the code reads by
        name (entry_points(group="...")) name, in every distribution
        collected so far."""
        self.read_groups.update(self.graph.take_entry_point_groups())
        strings = self.graph.dotted_strings
        if not self.read_groups and not strings:
            return
        for dist in list(self.dists.by_name.values()):
            if not any(self.graph.node(top) is not None
                       for top in dist.top_level):
                continue
            # A group is read by name also where the code hands its name
            # to a library that reads it (stevedore's namespaces): a
            # constant string that is exactly a group this distribution
            # declares.
            points = dist.entry_points()
            groups = self.read_groups | {g for g, _, _ in points if g in strings}
            for group in sorted(groups):
                if (group, dist.path) in self.read_groups_done:
                    continue
                self.read_groups_done.add((group, dist.path))
                for found_group, name, value in points:
                    module = imports.entry_point_target(value)
                    if found_group == group and module:
                        # Read at run time through the distribution's own
                        # metadata, which comes with it.
                        self.metadata.append(dist.name)
                        self.graph.want(module, Use(
                            "entry point %s of group %s in %s"
                            % (name, group, dist.name), in_try=True))

    def _apply_wanted(self):
        w = self.wanted
        self.graph.exclude(w.excludes)
        for name in w.hidden_imports[self.done_hidden:]:
            self.graph.want(name, Use("rules", in_try=True))
        self.done_hidden = len(w.hidden_imports)
        for package, test in w.submodules[self.done_submodules:]:
            if self.graph.want(package, Use("rules")) is not None:
                self._submodules(package, test, Use("rules"))
        self.done_submodules = len(w.submodules)
        for group in w.entry_point_groups[self.done_groups:]:
            self._entry_point_group(group)
        self.done_groups = len(w.entry_point_groups)
        return self.graph.has_pending()

    def _entry_points(self):
        """The modules that the script's load_entry_point calls load,
        found through the named distribution's metadata."""
        for spec, group, name in self.graph.take_entry_points():
            dist_name = spec.partition("==")[0].strip()
            dist = self.dists.find(dist_name)
            module = metadata.entry_point_module(dist, group, name) \
                if dist is not None else None
            if dist is None or module is None:
                self.warnings.append(
                    "the script loads entry point %s of group %s from %s, "
                    "which was not found" % (name, group, dist_name))
                continue
            self.metadata.append(dist.name)
            self.graph.want(module, Use("__main__"))

    def _entry_point_group(self, group: str) -> None:
        for dist in self.dists.by_name.values():
            for found_group, name, _ in dist.entry_points():
                if found_group != group:
                    continue
                module = metadata.entry_point_module(dist, group, name)
                if module is None:
                    self.warnings.append(
                        "entry point %s of group %s in %s names no module"
                        % (name, group, dist.name))
                elif self.graph.want(module, Use("entry point of %s"
                                                 % dist.name)):
                    self.metadata.append(dist.name)

    def _submodules(self, package: str,
                    test: Optional[Callable[[str], bool]], use: Use,
                    whole: bool = False) -> None:
        node = self.graph.node(package)
        if node is None or node.search is None:  # not a package
            return
        for name in submodule_names(package, node.search):
            if test is None or test(name):
                found = self.graph.want(name, use)
                if found is not None and whole:
                    found.whole = True

    def _package_files(self, directory: str, package: str, whole: bool
                       ) -> Tuple[List[Tuple[str, str]], List[Tuple[str, str]]]:
        """package_files of one directory of a collected package, walked
        once a build: the data scripts are looked for as the package is
        collected, the data taken at the end. The standard library's
        Python files outside its packages are test inputs, never data."""
        key = (directory, package, whole)
        if key not in self.package_walks:
            self.package_walks[key] = package_files(
                directory, package, whole, scripts=not graph.is_stdlib(directory))
        return self.package_walks[key]

    def _data_scripts(self, node: graph.Node) -> List[str]:
        """The Python files that the package of ``node`` ships as data, in
        its directories that are not packages."""
        found: List[str] = []
        for directory in node.search or ():
            found += data_scripts(self._package_files(
                directory, node.name, False)[0])
        return found

    def _package_dir(self, package: str) -> Optional[str]:
        node = self.graph.node(package)
        if node is None or not node.search:
            return None
        return node.search[0]

    def _probe(self) -> bool:
        """Imports, in a child process of the target Python (probe.py says
        how it is kept apart), the collected modules outside the standard
        library whose import runs code that may import more than its source
        shows, and adds what each import added to sys.modules; True when
        that found new modules. They are the extension modules (what C code
        imports), the third-party top-level packages and the third-party
        modules the application's own code imports (what a package imports
        by a computed name: accelerators, backends, registries)."""
        todo = [n.name for n in self.graph.sorted_nodes()
                if n.name not in self.probed and self._probed(n)]
        if not todo:
            return False
        self.probed.update(todo)
        try:
            found = probe.imported_by(todo, self.path, self.probe_timeout)
        except QuenzaError as e:
            self.warnings.append("importing the collected libraries at build "
                                 "time failed (%s); what they import from C "
                                 "or by computed names may be missing" % e)
            return False
        for module, names in sorted(found.items()):
            if isinstance(names, str):
                self.warnings.append("importing %s at build time failed: %s; "
                                     "what it imports from C or by computed "
                                     "names may be missing" % (module, names))
                continue
            node = self.graph.node(module)
            how = " (imported from C)" if node is not None and \
                node.kind == graph.EXTENSION else " (imported at build time)"
            for name in names:
                if not self.graph.is_optional(module, name):
                    self.graph.want(name, Use(module + how), record=False)
        return self.graph.has_pending()

    def _probed(self, node: graph.Node) -> bool:
        """True for a module the import probe imports."""
        if node.path is None or graph.is_stdlib(node.path):
            return False
        if node.kind == graph.EXTENSION:
            return True
        if node.kind != graph.SOURCE or node.own:
            return False
        if node.is_package and "." not in node.name:
            return True
        importer = self.graph.node(node.found_by)
        return node.found_by == "__main__" or \
            (importer is not None and importer.own)

    def result(self) -> Collection:
        result = Collection(graph=self.graph, warnings=self.warnings,
                            runtime_hooks=_unique(self.wanted.runtime_hooks),
                            binaries=list(self.wanted.binaries))
        for node in self.graph.sorted_nodes():
            _classify(node, result)
        data, package_libraries = self._data()
        result.data_files = _unique_dest(data + list(self.wanted.data))
        result.package_libraries = package_libraries
        result.metadata_files = self._metadata_files()
        result.written_files = list(self.wanted.written)
        result.added_by = dict(self.wanted.added_by)
        result.codecs_left_out = sorted(
            (name, needs) for name, needs in self.codecs_needing.items()
            if self.graph.node(name) is None)
        result.missing = self.graph.missing_from_own()
        result.traced_static = set(self.traced_static)
        result.traced_missing = list(self.traced_missing)
        return result

    def _data(self) -> Tuple[List[Tuple[str, str]], List[Tuple[str, str]]]:
        """(data files, shared libraries) of the collected packages'
        directories, each (source, dest). The libraries leave out the
        collected extension modules, which come as such, and the files of
        excluded modules."""
        files: List[Tuple[str, str]] = []
        found: List[Tuple[str, str]] = []
        wanted = set(self.wanted.data_packages)
        for package in sorted(wanted):
            if self.graph.node(package) is None:
                self.warnings.append("data of %s: package not collected"
                                     % package)
        for node in self.graph.sorted_nodes():
            if node.search is not None and node.name != "__main__":
                for directory in node.search:
                    data, libraries = self._package_files(
                        directory, node.name, node.name in wanted)
                    files += [f for f in data if not self._module_file(f[1])
                              and not self._left_out(f[1])]
                    found += [f for f in libraries if not self._left_out(f[1])]
        extensions = {os.path.realpath(node.path)
                      for node in self.graph.sorted_nodes()
                      if node.kind == graph.EXTENSION and node.path}
        libraries = [
            (source, dest) for source, dest in found
            if os.path.realpath(source) not in extensions and
            not self._excluded_file(dest)]
        return _unique_dest(files), _unique_dest(libraries)

    def _left_out(self, dest: str) -> bool:
        """True for a package's file at ``dest`` that a rule leaves out
        (Rules.leave_out_files)."""
        for package, pattern in self.wanted.left_out_files:
            top = package.replace(".", "/") + "/"
            if not dest.startswith(top):
                continue
            below = dest[len(top):]
            if fnmatch.fnmatchcase(below, pattern) or \
                    below.startswith(pattern.rstrip("/") + "/"):
                return True
        return False

    def _module_file(self, dest: str) -> bool:
        """True for a data script at ``dest`` that is a collected module
        too (a module of a namespace package), which the archive has."""
        if not dest.endswith(".py"):
            return False
        return self.graph.node(dest[:-len(".py")].replace("/", ".")) is not None

    def _excluded_file(self, dest: str) -> bool:
        """True when the file at ``dest`` would be an excluded module, or
        lies in an excluded package."""
        directory, _, filename = dest.rpartition("/")
        stem = _module_stem(filename)
        name = directory.replace("/", ".")
        return self.graph.excluded(name + "." + stem if stem else name)

    def _metadata_files(self) -> List[Tuple[str, str]]:
        names = list(self.metadata) + list(self.wanted.metadata) + \
            list(self.read_metadata)
        tops = {node.name.split(".")[0] for node in self.graph.sorted_nodes()
                if node.path or node.kind == graph.NAMESPACE}
        dists: List[metadata.Distribution] = []
        for top in sorted(tops):
            dists += self.dists.by_top_level.get(top, [])
        for name in names:
            dist = self.dists.find(name)
            if dist is None:
                raise QuenzaError("distribution %s: no dist-info or egg-info "
                                  "found on the search path" % name)
            dists.append(dist)
        files: List[Tuple[str, str]] = []
        for dist in _unique(dists, key=lambda d: d.path):
            files += dist.files()
        return files


def _unique(items: Iterable[_T],
            key: Callable[[_T], Any] = lambda x: x) -> List[_T]:
    seen: Set[Any] = set()
    result: List[_T] = []
    for item in items:
        if key(item) not in seen:
            seen.add(key(item))
            result.append(item)
    return result


def _unique_dest(files: Iterable[Tuple[str, str]]) -> List[Tuple[str, str]]:
    return _unique(files, key=lambda f: f[1])


def _classify(node: graph.Node, result: Collection) -> None:
    name = node.name
    if name == "__main__":
        return
    if node.kind == graph.SOURCE:
        assert node.path is not None  # a source module has its file
        result.modules.append(PythonModule(
            name, node.is_package, node.path,
            relative_filename(name, node.is_package)))
    elif node.kind == graph.NAMESPACE:
        # Packed as an empty regular package: everything it spans lies in
        # one place in the packed application.
        result.modules.append(PythonModule(
            name, True, os.devnull, relative_filename(name, True)))
    elif node.kind == graph.EXTENSION:
        assert node.path is not None  # an extension module has its file
        result.extensions.append(ExtensionModule(
            name, node.path, extension_dest(name, node.path)))


def extension_dest(name: str, path: str) -> str:
    """Where an extension module goes in the run directory: a package's
    extension __init__ in the package's directory, a submodule in its
    package's, a top-level module in lib-dynload."""
    base = os.path.basename(path)
    if base.split(".")[0] == "__init__":
        return name.replace(".", "/") + "/" + base
    dynload = os.path.realpath(sysconfig.get_config_var("DESTSHARED") or "")
    if "." not in name or os.path.realpath(os.path.dirname(path)) == dynload:
        return "lib-dynload/" + base
    return name.rpartition(".")[0].replace(".", "/") + "/" + base


def submodule_names(package: str, directories: Iterable[str]) -> List[str]:
    """Every submodule of ``package`` at any depth, from its files:
    modules, extension modules and packages (directories with an
    __init__.py)."""
    names: List[str] = []
    pending = [(package, d, walk.above(d)) for d in directories]
    while pending:
        prefix, directory, inside = pending.pop(0)
        for entry, path, is_dir, status in walk.entries(directory):
            stem = _module_stem(entry)
            if stem and not is_dir and stem != "__init__":
                names.append(prefix + "." + stem)
            elif is_dir and entry.isidentifier() and \
                    os.path.isfile(os.path.join(path, "__init__.py")) and \
                    not walk.loops_back(path, status, inside):
                names.append(prefix + "." + entry)
                pending.append((prefix + "." + entry, path,
                                inside + (walk.key_of(status),)))
    return _unique(names)


def _module_stem(filename: str) -> Optional[str]:
    for suffix in [".py"] + importlib.machinery.EXTENSION_SUFFIXES:
        if filename.endswith(suffix):
            stem = filename[:-len(suffix)]
            return stem if stem.isidentifier() else None
    return None


def package_data(directory: str, package: str,
                 whole: bool = False, scripts: bool = True
                 ) -> List[Tuple[str, str]]:
    """(source, dest) of the data files in a package's directory: every
    file that is not code, in it and in its subdirectories that are not
    packages themselves (those bring their own data when collected);
    ``whole`` takes subpackages' data too. With ``scripts``, the ``.py``
    files of those subdirectories count as data: no import reaches them
    as modules, so they are files the package copies or runs by path
    (alembic's migration templates). Shared libraries are not data:
    package_files lists them apart."""
    return package_files(directory, package, whole, scripts)[0]


def package_files(directory: str, package: str, whole: bool = False,
                  scripts: bool = True
                  ) -> Tuple[List[Tuple[str, str]], List[Tuple[str, str]]]:
    """(data files, shared libraries) of a package's directory, each
    (source, dest), from the directories package_data walks. A shared
    library is an ELF file named like one (SHARED_LIBRARY_NAME): the
    package may load it by path, and it may be an extension module, which
    the caller tells apart. Other files named like extension modules are
    code and left out."""
    files: List[Tuple[str, str]] = []
    found: List[Tuple[str, str]] = []
    dest_top = package.replace(".", "/")
    pending = [(directory, dest_top, walk.above(directory), True)]
    while pending:
        current, dest, inside, is_package = pending.pop(0)
        for entry, path, is_dir, status in walk.entries(current):
            if entry == "__pycache__" or entry.startswith("."):
                continue
            if is_dir:
                below_package = os.path.isfile(
                    os.path.join(path, "__init__.py"))
                if (whole or not below_package) and \
                        not walk.loops_back(path, status, inside):
                    pending.append((path, dest + "/" + entry,
                                    inside + (walk.key_of(status),),
                                    below_package))
                continue
            if SHARED_LIBRARY_NAME.fullmatch(entry) and _is_elf(path):
                found.append((path, dest + "/" + entry))
            elif not _is_code(entry) or (
                    scripts and not is_package and entry.endswith(".py")):
                files.append((path, dest + "/" + entry))
    return files, found


def data_scripts(files: Iterable[Tuple[str, str]]) -> List[str]:
    """The sources of the Python files among the data ``files`` ((source,
    dest), from package_files)."""
    return [source for source, _ in files if source.endswith(".py")]


def _is_elf(path: str) -> bool:
    try:
        with open(path, "rb") as f:
            return f.read(len(ELF_MAGIC)) == ELF_MAGIC
    except OSError:
        return False


def _is_code(filename: str) -> bool:
    return filename.endswith(CODE_SUFFIXES) or _is_extension(filename)


def _is_extension(filename: str) -> bool:
    return filename.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


def extension_module(name: str) -> Optional[ExtensionModule]:
    """The ExtensionModule for one module of lib-dynload, or None when this
    interpreter has it built in or lacks it."""
    spec = importlib.machinery.PathFinder.find_spec(
        name, [sysconfig.get_config_var("DESTSHARED")])
    origin = spec.origin if spec is not None else None
    if origin is None or not _is_extension(origin):
        return None
    return ExtensionModule(name, origin,
                           "lib-dynload/" + os.path.basename(origin))
