"""Packages that read their own directory at run time: a module that lists
the directory its package lies in (os.listdir, os.scandir, os.walk, glob
or pathlib's iterdir/glob on a path made from ``__file__`` or
``__path__``) expects its modules there as files, which the PYZ does not
give. The path may be made in another module and imported (``from
pkg.const import HERE``), be another module's ``__file__``
(``Path(plugins.__file__).parent``), or be handed to a function of the
package that lists its argument (``register_plugins(__path__[0])``).
Such packages are shipped as files on disk instead (see
docs/packaging.md, "Packages that list their own directory")."""

import ast
from typing import Dict, Iterable, List, Mapping, Optional, Set, Tuple

from quenza.collection import imports

# Calls that list a directory: module functions, and methods of a path.
LISTING_FUNCTIONS = {("os", "listdir"), ("os", "scandir"), ("os", "walk"),
                     ("glob", "glob"), ("glob", "iglob")}
LISTING_METHODS = {"iterdir", "glob", "rglob"}
# What the directory's path is made from.
OWN_PLACE = {"__file__", "__path__"}
# Cheap test before a module is parsed: all listing calls spell one of these.
_WORDS = ("listdir", "scandir", "walk", "glob", "iterdir")
# The origin of a function's parameter, in the places of its body.
_PARAMETER = "\0"

# {local name: where the path it holds comes from}: "" for the module's
# own directory, a module name for that module's, _PARAMETER + index for
# a function's parameter.
_Places = Dict[str, str]
# {(top-level package, function name): {parameter index: parameter name}}
_Listers = Dict[Tuple[str, str], Dict[int, str]]


def lists_own_directory(source: str) -> bool:
    """True when the module source ``source`` lists a directory whose path
    it builds from its own ``__file__`` or ``__path__``."""
    module = _Module("m", False, source)
    return module.tree is not None and "" in module.listed({}, {})


class _Module:
    """One module's tree, and the modules its names stand for."""

    def __init__(self, name: str, is_package: bool, source: str) -> None:
        self.name = name
        self.is_package = is_package
        self.tree: Optional[ast.Module] = None
        if any(word in source for word in _WORDS) or \
                any(place in source for place in OWN_PLACE):
            try:
                self.tree = ast.parse(source)
            except (SyntaxError, ValueError):
                pass
        # {local name: module} of "import a.b as x", "from a import b";
        # {local name: (module, name)} of "from a import name"
        self.modules: Dict[str, str] = {}
        self.names: Dict[str, Tuple[str, str]] = {}
        for node in ast.walk(self.tree) if self.tree else ():
            if isinstance(node, ast.Import):
                for alias in node.names:
                    local = alias.asname or alias.name.partition(".")[0]
                    self.modules[local] = alias.name if alias.asname \
                        else local
            elif isinstance(node, ast.ImportFrom):
                base = imports.resolve(imports.ImportRef(
                    node.module or "", node.level), name, is_package)
                for alias in node.names if base else ():
                    local = alias.asname or alias.name
                    self.modules[local] = "%s.%s" % (base, alias.name)
                    self.names[local] = (str(base), alias.name)

    def places(self, exports: Mapping[str, Set[str]]) -> _Places:
        """The module's own places, and the paths it imports by name from
        the modules of ``exports`` ({module: its place names})."""
        places = {name: "" for name in OWN_PLACE}
        for local, (module, name) in self.names.items():
            if name in exports.get(module, ()):
                places[local] = module
        return places

    def exports(self) -> Set[str]:
        """The names the module assigns a path of its own directory to."""
        if self.tree is None:
            return set()
        places = _follow(self.tree, {n: "" for n in OWN_PLACE}, self.modules)
        return set(places) - OWN_PLACE

    def listers(self) -> Dict[str, Dict[int, str]]:
        """The module's top-level functions that list a directory given
        as an argument: {function: {parameter index: parameter name}}."""
        found: Dict[str, Dict[int, str]] = {}
        for node in self.tree.body if self.tree else ():
            if not isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                continue
            parameters = [a.arg for a in node.args.args]
            places = _follow(node, {p: _PARAMETER + str(i)
                                    for i, p in enumerate(parameters)},
                             self.modules)
            for origin in _listings(node, places, self.modules, {}):
                if origin.startswith(_PARAMETER):
                    index = int(origin[1:])
                    found.setdefault(node.name, {})[index] = \
                        parameters[index]
        return found

    def listed(self, exports: Mapping[str, Set[str]],
               listers: _Listers) -> Set[str]:
        """Where the directories the module lists come from (as _Places
        tells it)."""
        if self.tree is None:
            return set()
        places = _follow(self.tree, self.places(exports), self.modules)
        callees: Dict[str, Dict[int, str]] = {}
        top = self.name.partition(".")[0]
        for local, (module, name) in self.names.items():
            key = (module.partition(".")[0], name)
            if key in listers:
                callees[local] = listers[key]
        for (package, name), parameters in listers.items():
            if package == top:
                callees.setdefault(name, parameters)
        return {o for o in _listings(self.tree, places, self.modules, callees)
                if not o.startswith(_PARAMETER)}


def _follow(tree: ast.AST, places: _Places,
            modules: Mapping[str, str]) -> _Places:
    """``places`` and the names assigned anywhere under ``tree`` from an
    expression using them (``HERE = os.path.dirname(__file__)``, ``BRAIN
    = Path(HERE) / "brain"``), followed through further assignments."""
    assigned: List[Tuple[List[ast.expr], ast.expr]] = []
    for node in ast.walk(tree):
        if isinstance(node, ast.Assign):
            assigned.append((node.targets, node.value))
        elif isinstance(node, ast.AnnAssign) and node.value is not None:
            assigned.append(([node.target], node.value))
    places = dict(places)
    grew = True
    while grew:
        grew = False
        for targets, value in assigned:
            origins = _origins(value, places, modules)
            if not origins:
                continue
            for target in targets:
                if isinstance(target, ast.Name) and target.id not in places:
                    places[target.id] = min(origins)
                    grew = True
    return places


def _listings(tree: ast.AST, places: _Places, modules: Mapping[str, str],
              callees: Mapping[str, Dict[int, str]]) -> Set[str]:
    """The origins of the paths that the calls under ``tree`` list, with
    the functions of ``callees`` listing the arguments they name."""
    found: Set[str] = set()
    for node in ast.walk(tree):
        if not isinstance(node, ast.Call):
            continue
        func = node.func
        if _listing_function(func):
            for arg in node.args:
                found |= _origins(arg, places, modules)
        elif isinstance(func, ast.Attribute) and \
                func.attr in LISTING_METHODS:
            found |= _origins(func.value, places, modules)
        callee = func.id if isinstance(func, ast.Name) else \
            func.attr if isinstance(func, ast.Attribute) else None
        parameters = callees.get(callee or "", {})
        for index, name in parameters.items():
            values = node.args[index:index + 1] + [
                k.value for k in node.keywords if k.arg == name]
            for value in values:
                found |= _origins(value, places, modules)
    return found


def _origins(node: ast.AST, places: Mapping[str, str],
             modules: Mapping[str, str]) -> Set[str]:
    """Where the paths used in ``node`` come from: the names of
    ``places``, and the ``__file__`` or ``__path__`` of an imported
    module (``plugins.__file__``)."""
    found = set()
    for n in ast.walk(node):
        if isinstance(n, ast.Name) and n.id in places:
            found.add(places[n.id])
        elif isinstance(n, ast.Attribute) and n.attr in OWN_PLACE and \
                isinstance(n.value, ast.Name) and n.value.id in modules:
            found.add(modules[n.value.id])
    return found


def _listing_function(func: ast.expr) -> bool:
    if isinstance(func, ast.Attribute) and isinstance(func.value, ast.Name):
        return (func.value.id, func.attr) in LISTING_FUNCTIONS
    if isinstance(func, ast.Name):
        return any(func.id == name for _, name in LISTING_FUNCTIONS)
    return False


# Modules read by listing_packages: {(name, source file): the module}.
Cache = Dict[Tuple[str, str], "_Module"]


def listing_packages(modules: Iterable[Tuple[str, bool, str]],
                     cache: Optional[Cache] = None) -> List[str]:
    """The packages, among ``modules`` ((name, is_package, source file)),
    that one of their modules lists the directory of: a package's own
    module lists the package, a plain module its parent package. A path
    that comes from another module of ``modules`` (imported by name, that
    module's ``__file__``) is the directory of that module's package.
    Modules at the top level, whose directory is the run directory, count
    for nothing. ``cache`` keeps the modules read for the next call."""
    read = []
    cache = {} if cache is None else cache
    for name, is_package, path in modules:
        module = cache.get((name, path))
        if module is None:
            source = _read(path)
            if source is None:
                continue
            module = cache[(name, path)] = _Module(name, is_package, source)
        read.append(module)
    is_package_of = {m.name: m.is_package for m in read}
    exports = {m.name: m.exports() for m in read}
    listers: _Listers = {}
    for m in read:
        for function, parameters in m.listers().items():
            listers[(m.name.partition(".")[0], function)] = parameters
    found: Set[str] = set()
    for m in read:
        for origin in m.listed(exports, listers):
            lister = origin or m.name
            if lister not in is_package_of and origin:
                continue  # a module not collected, or the standard library
            package = lister if is_package_of.get(lister, m.is_package) \
                else lister.rpartition(".")[0]
            if package:
                found.add(package)
    return sorted(found)


def _read(path: str) -> Optional[str]:
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return None
    return data.decode("utf-8", "replace")
