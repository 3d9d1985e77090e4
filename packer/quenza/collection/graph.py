"""The module graph: every module the application reaches through imports,
found on the build's search path the way the import system would find it,
with the importers of every module that was named and not found.

Modules are processed from a work list, not by recursion, so an import
chain of any depth builds. A module that cannot be read or parsed is named
in a warning and passed over, unless it is the application's own."""

import importlib.machinery
import collections
import dataclasses
import functools
import os
import re
import sys
import sysconfig
from dataclasses import dataclass, field
from typing import (Callable, Deque, Dict, Iterable, List, Optional,
                    Sequence, Set, Tuple)

from quenza import QuenzaError
from quenza.base import cache
from quenza.base.source_file import syntax_error_text
from quenza.collection import codec_names, imports, scan_workers

SOURCE, EXTENSION, NAMESPACE, BUILTIN, FROZEN = (
    "source", "extension", "namespace", "builtin", "frozen")

# Reached through imports inside functions of ordinary modules (heapq
# imports doctest for its self-test) and never needed unless something
# collected imports them at module level, or the application imports them
# itself. The two importlib modules are frozen into the interpreter; their
# sources only drag in more.
DEVELOPMENT_MODULES = frozenset((
    "doctest", "pdb", "pydoc", "pydoc_data", "unittest", "test", "tkinter",
    "_tkinter", "idlelib", "lib2to3", "distutils", "ensurepip", "turtle",
    "turtledemo", "venv", "_testcapi", "_testinternalcapi", "_testbuffer",
    "_testimportmultiple", "_testmultiphase", "_xxtestfuzz",
    "importlib._bootstrap", "importlib._bootstrap_external",
    "numpy.distutils",  # numpy's build extension of distutils
))


@dataclass
class Node:
    name: str
    kind: str
    path: Optional[str] = None            # the .py or extension file
    search: Optional[List[str]] = None    # a package's directories
    own: bool = False                     # the application's own module
    whole: bool = False   # taken with its whole own package, not imported
    found_by: str = ""    # the first importer, to tell why it is in

    @property
    def is_package(self) -> bool:
        return self.search is not None


@dataclass
class Use:
    """Where a module was imported: by ``importer`` (a module name, or a
    description such as "--hidden-import")."""
    importer: str
    in_function: bool = False
    in_try: bool = False
    in_handler: bool = False  # in an except block, not standing in for
    by_name: bool = False     # a module name in a string of the code

    @property
    def optional(self) -> bool:
        """True for an import the program may never make."""
        return self.in_function or self.in_handler or self.by_name


@dataclass
class ModuleGraph:
    path: List[str]                       # where top-level modules are found
    own_dir: str                          # the entry script's directory
    excludes: Set[str] = field(default_factory=set)
    # depends(top, other_top): the first's distribution requires the other's
    depends: Optional[Callable[[str, str], bool]] = None
    nodes: Dict[str, Node] = field(default_factory=dict)
    missing: Dict[str, List[Use]] = field(default_factory=dict)
    left_out: Dict[str, List[Use]] = field(default_factory=dict)
    warnings: List[str] = field(default_factory=list)
    # (distribution spec, group, name) of the script's load_entry_point
    entry_points: List[Tuple[str, str, str]] = field(default_factory=list)
    distributions: List[str] = field(default_factory=list)
    added: List[str] = field(default_factory=list)  # in the order found
    _taken: int = 0  # how many of ``added`` take_added() has handed out
    _pending: Deque[str] = field(default_factory=collections.deque)
    # the build cache of import scans, once opened
    scans: Optional[cache.BuildCache] = None
    # the worker processes, once a scan is handed out
    workers: Optional[scan_workers.ScanWorkers] = None
    jobs: Optional[int] = None  # worker processes; default: the cores
    # scan key: Scan
    _known: Dict[str, imports.Scan] = field(default_factory=dict)
    # (name, path): (source, scan key)
    _ahead: Dict[Tuple[str, str], Tuple[bytes, str]] = \
        field(default_factory=dict)
    # codec modules named by string constants
    codecs_named: Set[str] = field(default_factory=set)
    # modules whose imports inside functions are not followed
    top_level_only: Set[str] = field(default_factory=set)
    # modules added because a string of the code names them: their uses
    named: Dict[str, List[Use]] = field(default_factory=dict)
    # dotted constant strings of every module scanned, the application's
    # own too: what may name an entry-point group (the collector's business)
    dotted_strings: Set[str] = field(default_factory=set)
    # entry-point groups the code reads by name, not taken yet
    entry_point_groups: List[str] = field(default_factory=list)
    # {package: (name, importer's top-level package) of the names imported
    # from it that are not its modules}
    attributes: Dict[str, Set[Tuple[str, str]]] = field(default_factory=dict)
    # called with each module's name as soon as it is added, before any
    # module added after it is scanned (the rules of that module)
    on_add: Optional[Callable[[str], None]] = None
    # (importer, imported): imports that modules in ``importer`` make of
    # modules in ``imported`` are not followed (an optional integration a
    # rule names); what they would have brought: their uses
    optional: List[Tuple[str, str]] = field(default_factory=list)
    not_followed: Dict[str, List[Use]] = field(default_factory=dict)
    # virtual package (six.moves): {name under it: the modules it stands
    # for}; and the names under a virtual package seen before it was known
    virtual: Dict[str, Dict[str, List[str]]] = field(default_factory=dict)
    _unresolved: List[Tuple[str, Use]] = field(default_factory=list)

    def add_script(self, path: str) -> None:
        """The entry script, as the module __main__."""
        self.nodes["__main__"] = Node("__main__", SOURCE, path, None, True)
        self.added.append("__main__")
        self._pending.append("__main__")
        self._read_ahead(self.nodes["__main__"])

    def follow_data_script(self, path: str, package: str) -> None:
        """Follows the imports of a Python file that the collected package
        ``package`` ships as data (a template it copies and runs by path,
        such as alembic's env.py), as imports inside a function of the
        package: the program may make them, so a development module stays
        out. Only the standard library's modules and the package's own
        are followed.
        A file that cannot be read or parsed gets a warning."""
        node = self.nodes[package]
        try:
            with open(path, "rb") as f:
                source = f.read()
        except OSError as e:
            self.warnings.append("cannot read %s, data of %s: %s"
                                 % (path, package, e.strerror))
            return
        data, error = imports.scan_source(source, path, True)
        found = imports.scan_from_data(data)
        if error is not None or found is None:
            self.warnings.append("cannot analyse %s, data of %s: %s; its "
                                 "imports are not followed"
                                 % (path, package, _reason(error)))
            return
        top = package.split(".")[0]
        for ref in found.imports:
            # Relative imports are relative to nothing in a script. Other
            # distributions' packages stay out: examples shipped as data
            # (numpy's) import libraries the package never uses itself.
            if not ref.level and self._standard_or_own(ref.name, top):
                self._follow(node, dataclasses.replace(ref, in_function=True))

    def _standard_or_own(self, name: str, top: str) -> bool:
        """True for a module ``name`` of the package ``top`` or of the
        standard library."""
        first = name.split(".")[0]
        if first == top:
            return True
        found = self.nodes.get(first) or self._find(first, None)
        return found is not None and found.kind != NAMESPACE and \
            (found.path is None or is_stdlib(found.path))

    def has_pending(self) -> bool:
        return bool(self._pending)

    def take_entry_points(self) -> List[Tuple[str, str, str]]:
        """The script's load_entry_point calls not taken yet."""
        found, self.entry_points = self.entry_points, []
        return found

    def chain(self, name: str) -> List[str]:
        """The importers that led to module ``name``, script first."""
        names = [name]
        while names[-1] in self.nodes and len(names) < 100:
            importer = self.nodes[names[-1]].found_by
            if not importer or importer in names:
                break
            names.append(importer)
        return list(reversed(names))

    def take_entry_point_groups(self) -> List[str]:
        """Entry-point groups the code reads by name, not taken yet."""
        found, self.entry_point_groups = self.entry_point_groups, []
        return found

    def take_distributions(self) -> List[str]:
        """Distribution names the code read metadata of, not taken yet."""
        found, self.distributions = self.distributions, []
        return found

    def excluded(self, name: str) -> bool:
        """True when ``name`` is an excluded module or lies in one."""
        return self._excluded(name)

    def exclude(self, names: Iterable[str]) -> None:
        """Excludes the modules ``names`` (and what lies in them) from now
        on."""
        self.excludes.update(names)

    def optional_imports(self, importer: str, names: Iterable[str]) -> None:
        """Leaves unfollowed the imports that the modules in ``importer``
        (a module, or a package with all it holds) make of the modules
        ``names`` (and what lies in them); another importer still brings
        them."""
        self.optional.extend((importer, n) for n in names)

    def is_optional(self, importer: str, name: str) -> bool:
        """True when the import of ``name`` by module ``importer`` is one
        that optional_imports() named."""
        return any(_inside(importer, i) and _inside(name, n)
                   for i, n in self.optional)

    def virtual_package(self, package: str,
                        table: Dict[str, List[str]]) -> None:
        """Makes ``package`` a virtual package whose names (``table``'s
        keys, dotted below it) stand for the modules of their values, as
        an importer of the library's own serves them; an import of one
        brings those modules. Names seen before are taken now."""
        self.virtual[package] = table
        for name in [m for m in self.missing if _inside(m, package)]:
            del self.missing[name]
        seen, self._unresolved = self._unresolved, []
        for name, use in seen:
            self._unfound(name, use)

    def _want_virtual(self, name: str, use: Use) -> bool:
        """Wants the modules that ``name`` stands for when it lies in a
        virtual package; True when it is such a name. The package itself
        stands for nothing: the names used below it say what it serves."""
        for package, table in self.virtual.items():
            if not _inside(name, package) or \
                    _inside(use.importer, package.rpartition(".")[0]):
                continue  # the library's own code names all of them
            rest = name[len(package) + 1:]
            key = max((k for k in table if _inside(rest, k)), key=len,
                      default=None)
            for missed in [m for m in self.missing if _inside(m, package)]:
                del self.missing[missed]
            for target in table[key] if key is not None else ():
                self.want(target, use)
            return True
        return False

    def _unfound(self, name: str, use: Use) -> None:
        """A name that was not found: one of a virtual package (declared
        by the rules of the package just added, maybe), or kept in case
        one declared later holds it."""
        if not self._want_virtual(name, use):
            self._unresolved.append((name, use))

    def scan_top_level_only(self, names: Iterable[str]) -> None:
        """Leaves the imports inside the functions of modules ``names``
        unfollowed."""
        self.top_level_only.update(names)

    def node(self, name: str) -> Optional[Node]:
        """The module ``name`` if the graph holds it."""
        return self.nodes.get(name)

    def sorted_nodes(self) -> List[Node]:
        """Every module the graph holds, by name."""
        return sorted(self.nodes.values(), key=lambda n: n.name)

    def take_added(self) -> List[str]:
        """The modules added since the last call, in the order found."""
        found = self.added[self._taken:]
        self._taken = len(self.added)
        return found

    def codec_named(self, name: str) -> bool:
        """True when a string constant of a scanned module names the codec
        module ``name``."""
        return name in self.codecs_named

    def missing_from_own(self) -> List[str]:
        """The modules not found that the application's own code imports."""
        own = {n for n, node in self.nodes.items() if node.own}
        return sorted(name for name, uses in self.missing.items()
                      if any(u.importer in own for u in uses))

    def want(self, name: str, use: Use, record: bool = True) -> Optional[Node]:
        """Adds the module ``name`` (with its parent packages) and queues it
        for scanning; returns its Node, or None when it is not found (noted
        in ``missing`` when ``record``) or is excluded. A development
        module is only taken for an import at module level or from the
        application's own code."""
        if self._excluded(name):
            return None
        if _is_development(name) and \
                name not in self.nodes and use.optional and \
                not self._is_own(use.importer):
            self.left_out.setdefault(name, []).append(use)
            return None
        if self._lazy_from_another_package(name, use):
            self.left_out.setdefault(name, []).append(use)
            return None
        parts = name.split(".")
        node: Optional[Node] = None
        for depth in range(1, len(parts) + 1):
            prev, node = node, self._node(".".join(parts[:depth]), node,
                                          use.importer)
            if node is None:
                # a module's attribute in sys.modules (os.path) is no gap
                if record and (prev is None or prev.is_package):
                    self.missing.setdefault(".".join(parts[:depth]),
                                            []).append(use)
                return None
        return node

    def _lazy_from_another_package(self, name: str, use: Use) -> bool:
        """True for an import inside a function of a library module that
        names a package of another distribution, not collected so far, that
        the importer's distribution does not require (PIL's Image imports
        numpy only to convert arrays): left out."""
        top = name.split(".")[0]
        importer = self.nodes.get(use.importer)
        if not use.optional or top in self.nodes or importer is None or \
                importer.own or importer.name.split(".")[0] == top or \
                not importer.path or is_stdlib(importer.path):
            return False
        found = self._find(top, None)
        if found is None or found.path is None or is_stdlib(found.path):
            return False
        return not (self.depends is not None and
                    self.depends(importer.name.split(".")[0], top))

    def _excluded(self, name: str) -> bool:
        return any(name == e or name.startswith(e + ".")
                   for e in self.excludes)

    def _is_own(self, importer: str) -> bool:
        node = self.nodes.get(importer)
        return importer == "__main__" or (node is not None and node.own)

    def _node(self, name: str, parent: Optional[Node],
              importer: str) -> Optional[Node]:
        if name in self.nodes:
            return self.nodes[name]
        if parent is not None and not parent.is_package:
            return None
        node = self._find(name, parent)
        if node is not None:
            node.found_by = importer
            self.nodes[name] = node
            self.added.append(name)
            self._pending.append(name)
            self._read_ahead(node)
            if self.on_add is not None:
                self.on_add(name)
        return node

    def _find(self, name: str, parent: Optional[Node]) -> Optional[Node]:
        if parent is None and name in sys.builtin_module_names:
            return Node(name, BUILTIN)
        search = parent.search if parent is not None else self.path
        if search is None:
            return None  # a module, not a package, holds no submodules
        try:
            spec = importlib.machinery.PathFinder.find_spec(name, search)
        except KeyError:
            # a namespace package inside a package not imported here
            return _namespace_node(name, search)
        except (ImportError, ValueError, OSError):
            spec = None
        if spec is None:
            if parent is None and \
                    importlib.machinery.FrozenImporter.find_spec(name):
                return Node(name, FROZEN)
            spec = _spec_of_installed_finders(
                name, search if parent is not None else None)
            if spec is None:
                return None
        return self._node_of_spec(name, spec)

    def _node_of_spec(self, name: str, spec: importlib.machinery.ModuleSpec
                      ) -> Optional[Node]:
        origin = spec.origin if spec.has_location else None
        locations = spec.submodule_search_locations
        search = list(locations) if locations is not None else None
        if origin is None:
            return Node(name, NAMESPACE, None, search or []) \
                if search is not None else None
        own = os.path.abspath(origin).startswith(self.own_dir + os.sep)
        if isinstance(spec.loader, importlib.machinery.ExtensionFileLoader):
            return Node(name, EXTENSION, origin, search, own)
        if origin.endswith(".py"):
            return Node(name, SOURCE, origin, search, own)
        self.warnings.append("module %s (%s) has no source and is left out"
                             % (name, origin))
        return None

    def run(self) -> None:
        """Scans queued modules until no new module is found."""
        while self._pending:
            name = self._pending.popleft()
            node = self.nodes[name]
            if node.kind == SOURCE:
                self._scan(node)

    def _scan(self, node: Node) -> None:
        found = self._imports(node)
        if found is None:
            return
        if node.name == "__main__":
            self.entry_points.extend(found.entry_points)
        self.distributions.extend(found.distributions)
        if node.name.split(".")[0] != "encodings":  # the alias table
            self.codecs_named.update(found.codecs)
        self.entry_point_groups.extend(found.groups)
        # The standard library's handlers hold fallbacks for interpreters
        # built without an accelerator module, and the target interpreter
        # is the one searched here; a library's handler may run on any
        # failure at run time, so its imports are followed, as optional.
        stdlib = node.path is not None and is_stdlib(node.path)
        failed: Set[int] = set()  # try statements with an import not found
        for ref in found.imports:
            stands_in = ref.fallback_of in failed
            if ref.fallback_of and not stands_in and stdlib:
                continue  # "except ImportError:" import, not needed
            if ref.in_function and node.name in self.top_level_only:
                continue
            if not self._follow(node, ref, ref.in_handler and not stands_in) \
                    and ref.group:
                failed.add(ref.group)
        for pattern in found.names:
            if len(pattern) == 1:
                self.dotted_strings.add(pattern[0])
            self._follow_name(node, pattern, found.words)
        for chain, in_function in found.attributes:
            full = _bound_name(chain, found.imports, node)
            if full:
                self._unfound(full, Use(node.name, in_function))

    def _read_ahead(self, node: Node) -> None:
        """Hands the scan of a module just queued to a worker process,
        unless this build or the build cache already has it; quietly
        leaves any failure to _imports, which reports it in order."""
        if node.kind != SOURCE or node.path is None:
            return
        try:
            with open(node.path, "rb") as f:
                source = f.read()
        except OSError:
            return
        key = self._scan_key(node, source)
        self._ahead[(node.name, node.path)] = source, key
        if key in self._known:
            return
        found = imports.scan_from_data(self._cache().get(key))
        if found is not None:
            self._known[key] = found
            return
        if self.workers is None:
            self.workers = scan_workers.ScanWorkers(self.jobs)
        self.workers.submit(key, source, node.path, not node.own,
                            is_stdlib(node.path))

    def close_workers(self) -> None:
        if self.workers is not None:
            self.workers.close()
        self._ahead.clear()

    def _scan_key(self, node: Node, source: bytes) -> str:
        assert node.path is not None  # only source modules are scanned
        return cache.digest(_scan_tag(), source, str(not node.own),
                            str(is_stdlib(node.path)))

    def _cache(self) -> cache.BuildCache:
        if self.scans is None:
            self.scans = cache.BuildCache("imports")
        return self.scans

    def _imports(self, node: Node) -> Optional[imports.Scan]:
        """What the module of ``node`` imports: found earlier in this
        build, from the build cache when an earlier build scanned the same
        source the same way, from a worker, or scanned here."""
        assert node.path is not None  # only source modules are scanned
        ahead = self._ahead.pop((node.name, node.path), None)
        if ahead is None:
            try:
                with open(node.path, "rb") as f:
                    source = f.read()
            except OSError as e:
                return self._unreadable(node, e)
            key = self._scan_key(node, source)
        else:
            source, key = ahead
        found = self._known.get(key)
        if found is None and ahead is None:
            found = imports.scan_from_data(self._cache().get(key))
        if found is None:
            done = self.workers.take(key) if self.workers else None
            data, error = done or imports.scan_source(
                source, node.path, not node.own, is_stdlib(node.path))
            if error is not None:
                return self._parse_failed(node, error)
            assert data is not None  # scan_source gives data or an error
            found = imports.scan_from_data(data)
            if found is None:  # data scan_source made always reads
                return None
            if done is None:
                self._cache().put(key, data)
        self._known[key] = found
        return found

    def _parse_failed(self, node, e):
        if node.own and not node.whole:
            raise syntax_error(node.path, e)
        self.warnings.append("cannot analyse %s (%s): %s; its imports "
                             "are not followed" % (node.name, node.path,
                                                   _reason(e)))
        return None

    def _unreadable(self, node, e):
        if node.own:
            raise QuenzaError("cannot read %s: %s" % (node.path, e.strerror))
        self.warnings.append("cannot read %s (%s): %s"
                             % (node.name, node.path, e.strerror))
        return None

    def imports_of(self, names: Iterable[str]
                   ) -> List[Optional[List[Optional[str]]]]:
        """For each module of ``names`` (of packages in the graph), the
        modules it imports, without adding it; None when it is not
        found."""
        nodes: List[Optional[Node]] = []
        for name in names:
            parent = self.nodes.get(name.rpartition(".")[0])
            node = self._find(name, parent) if parent else None
            if node is not None and node.kind == SOURCE:
                self._read_ahead(node)
                nodes.append(node)
            else:
                nodes.append(None)
        return [self._resolved_imports(node) if node else None
                for node in nodes]

    def _resolved_imports(self, node: Node) -> Optional[List[Optional[str]]]:
        found = self._imports(node)
        if found is None:
            return None
        return [imports.resolve(ref, node.name, node.is_package)
                for ref in found.imports]

    def _follow(self, node: Node, ref: imports.ImportRef,
                in_handler: bool = False) -> bool:
        target = imports.resolve(ref, node.name if node.name != "__main__"
                                 else "", node.is_package)
        use = Use(node.name, ref.in_function, ref.in_try, in_handler)
        if not target:
            return False
        if self._want_virtual(target, use):
            for name in ref.names:
                self._want_virtual(target + "." + name, use)
            return True
        if self.is_optional(node.name, target):
            self.not_followed.setdefault(target, []).append(use)
            return True
        package = self.want(target, use)
        if package is None:
            self._unfound(target, use)
            for name in ref.names:
                self._unfound(target + "." + name, use)
        if package is None or not package.is_package:
            return package is not None
        for name in ref.names:
            full = target + "." + name
            # "from pkg import name": a submodule when there is one, else
            # an attribute of pkg (not missing)
            if name != "*" and full not in self.nodes and \
                    not self._excluded(full):
                if self.is_optional(node.name, full):
                    if self._find(full, package) is not None:
                        self.not_followed.setdefault(full, []).append(use)
                    continue
                if self._node(full, package, node.name) is None:
                    self.attributes.setdefault(target, set()).add(
                        (name, node.name.split(".")[0]))
        return True

    def names_imported_from(self, package: str) -> List[str]:
        """The names that "from PACKAGE import NAME" statements of the
        modules scanned so far, outside the package's own top-level
        package, take from ``package`` and that are not its modules
        (gi.repository's namespaces, made at run time, that the code using
        gi asks for: gi's own overrides name every namespace they cover)."""
        top = package.split(".")[0]
        return sorted({name for name, importer in self.attributes.get(package, ())
                       if importer != top})

    def _follow_name(self, node: Node, pattern: Tuple[str, ...],
                     words: Sequence[str] = ()) -> None:
        """Adds the modules of the importer's own top-level package that a
        string of its code names, or that a pattern with a variable in it
        matches; each noted in ``named``. A bare variable right under the
        package stands only for the ``words`` of the module (its constant
        identifiers) that name submodules there."""
        top = node.name.split(".")[0]
        package = node.name if node.is_package else \
            node.name.rpartition(".")[0]
        text = "".join(node.name if p == imports.NAME else
                       package if p == imports.PACKAGE else
                       _WILD if p == imports.ANY else p for p in pattern)
        parts = text.split(".")
        if node.own or parts[0] != top or len(parts) < 2 or \
                not all(p.replace(_WILD, "x").isidentifier() for p in parts) \
                or any(p in _TEST_PACKAGES for p in parts):
            return
        use = Use(node.name, by_name=True)
        names = [top]
        for depth, part in enumerate(parts[1:], 1):
            if _WILD not in part:
                names = [n + "." + part for n in names]
                continue
            parent = ".".join(parts[:depth])
            match = re.compile(re.escape(part).replace(
                re.escape(_WILD), r"\w*") + r"\Z").match
            if part == _WILD and parent in (top, package):
                # Any module of the package would be too broad: only those
                # a constant of the same module names ("unittest" beside
                # "_pytest." + name).
                names = [n + "." + child for n in names
                         for child in self._submodules_of(n)
                         if child in words]
                continue
            names = [n + "." + child for n in names
                     for child in self._submodules_of(n) if match(child)]
        for name in names:
            if self.is_optional(node.name, name):
                continue
            before = len(self.added)
            self.want(name, use, record=False)
            for added in self.added[before:]:
                self.named.setdefault(added, []).append(use)

    def _submodules_of(self, name: str) -> List[str]:
        """The names (last part) of the modules and packages directly in
        package ``name``, found without adding it."""
        node: Optional[Node] = None
        parts = name.split(".")
        for depth in range(1, len(parts) + 1):
            full = ".".join(parts[:depth])
            node = self.nodes.get(full) or (
                self._find(full, node) if node is None or node.is_package
                else None)
            if node is None:
                return []
        if node is None or node.search is None:
            return []
        suffixes = [".py"] + importlib.machinery.EXTENSION_SUFFIXES
        found: Set[str] = set()
        for directory in node.search:
            try:
                entries = os.listdir(directory)
            except OSError:
                continue
            for entry in entries:
                path = os.path.join(directory, entry)
                stem = next((entry[:-len(x)] for x in suffixes
                             if entry.endswith(x)), None)
                if stem is None and \
                        os.path.isfile(os.path.join(path, "__init__.py")):
                    stem = entry
                if stem and stem.isidentifier() and stem != "__init__":
                    found.add(stem)
        return sorted(found)


# Stands for the variable part of a name pattern once it is text.
_WILD = "\0"
# Packages of tests, which code names in strings (a test runner's
# arguments, a warning) far more often than it imports them.
_TEST_PACKAGES = frozenset(("test", "tests", "testing", "conftest"))

_TAGS: Dict[str, str] = {}


def _scan_tag() -> str:
    if "scan" not in _TAGS:
        _TAGS["scan"] = cache.digest(cache.interpreter_tag(),
                                     cache.packer_tag(imports, codec_names))
    return _TAGS["scan"]


def _inside(name: str, package: str) -> bool:
    return name == package or name.startswith(package + ".")


def _bound_name(chain: str, refs: Iterable[imports.ImportRef],
                node: Node) -> Optional[str]:
    """The full name of the attribute chain ``chain`` ("six.moves.queue")
    of module ``node``: its first name taken as the module that one of
    the module's imports binds to it."""
    first, _, rest = chain.partition(".")
    for ref in refs:
        if not ref.level and ref.name.split(".")[0] == first and \
                not ref.names:
            return chain
        if first in ref.names:
            base = imports.resolve(ref, node.name if node.name != "__main__"
                                   else "", node.is_package)
            if base:
                return base + "." + first + "." + rest
    return None


def _is_development(name: str) -> bool:
    return any(name == d or name.startswith(d + ".")
               for d in DEVELOPMENT_MODULES)


# The import system's own finders, asked above in their own way.
_IMPORTLIB_FINDERS = (importlib.machinery.BuiltinImporter,
                      importlib.machinery.FrozenImporter,
                      importlib.machinery.PathFinder)
# Answers for "distutils" by importing setuptools' copy of it, with no file
# that could be packed.
_DISTUTILS_SHIM = "_distutils_hack"


def _spec_of_installed_finders(name: str, path: Optional[List[str]]
                               ) -> Optional[importlib.machinery.ModuleSpec]:
    """The spec that a finder which the interpreter's site start-up put on
    sys.meta_path, after the import system's own, gives for ``name``: an
    editable install (setuptools' __editable___*_finder module, imported by
    a .pth file) maps names to directories that are on no search path. The
    packer runs with the site start-up of the interpreter it packages, so
    these are the finders ``python SCRIPT`` has."""
    for finder in sys.meta_path:
        if finder in _IMPORTLIB_FINDERS or \
                getattr(finder, "__module__", "") == _DISTUTILS_SHIM:
            continue
        find_spec = getattr(finder, "find_spec", None)
        if find_spec is None:
            continue
        try:
            spec = find_spec(name, path)
        except Exception:  # another's finder failing is its module missing
            continue
        if spec is not None:
            return spec
    return None


def _namespace_node(name: str, search: List[str]) -> Optional[Node]:
    last = name.rpartition(".")[2]
    dirs = [os.path.join(d, last) for d in search
            if os.path.isdir(os.path.join(d, last))]
    return Node(name, NAMESPACE, None, dirs) if dirs else None


@functools.lru_cache(maxsize=4096)
def is_stdlib(path: str) -> bool:
    """True for a file of the interpreter's own library (asked several
    times per module, and realpath is a system call per component)."""
    path = os.path.realpath(path)
    parts = path.split(os.sep)
    if "site-packages" in parts or "dist-packages" in parts:
        return False
    return any(path.startswith(root + os.sep) for root in _stdlib_roots())


@functools.lru_cache(maxsize=None)
def _stdlib_roots() -> List[str]:
    roots = {sysconfig.get_paths()[k] for k in ("stdlib", "platstdlib")}
    roots.add(sysconfig.get_config_var("DESTSHARED") or "")
    return [os.path.realpath(r) for r in roots if r]


def _reason(error):
    if isinstance(error, SyntaxError):
        return "syntax error line %s: %s" % (error.lineno, error.msg)
    return str(error)


def syntax_error(path: str, error: Exception) -> QuenzaError:
    """The packer's error for a SyntaxError in the file at ``path``."""
    if isinstance(error, SyntaxError):
        return QuenzaError(syntax_error_text(path, error))
    return QuenzaError("cannot parse %s: %s" % (path, error))
