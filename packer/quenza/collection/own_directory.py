"""Packages that read their own directory at run time: a module that lists
the directory its package lies in (os.listdir, os.scandir, os.walk, glob
or pathlib's iterdir/glob on a path made from ``__file__`` or
``__path__``) expects its modules there as files, which the PYZ does not
give. Such packages are shipped as files on disk instead (see
docs/packaging.md, "Packages that list their own directory")."""

import ast
import re
from typing import Dict, Iterable, List, Optional, Set, Tuple

from quenza.collection import imports

# Calls that list a directory: module functions, and methods of a path.
LISTING_FUNCTIONS = {("os", "listdir"), ("os", "scandir"), ("os", "walk"),
                     ("glob", "glob"), ("glob", "iglob")}
LISTING_METHODS = {"iterdir", "glob", "rglob"}
# What the directory's path is made from.
OWN_PLACE = {"__file__", "__path__"}
# Cheap test before a module is parsed: all listing calls spell one of these.
_WORDS = ("listdir", "scandir", "walk", "glob", "iterdir")


# A listing call: the name right before a listing method, or the first
# argument of a listing function, is what a module that lists nothing of
# its own may have imported from another module that made it from its
# ``__file__``.
_LISTING_CALLS = [(word, re.compile(word + r"\s*\("))
                  for word in ("iterdir", "glob", "listdir", "scandir", "walk")]
_NAME_BEFORE = re.compile(r"([A-Za-z_]\w*)\s*\.\s*$")
_NAME_AFTER = re.compile(r"\s*([A-Za-z_]\w*)")

# (level, module, name) of a name imported with "from module import name"
Imported = Tuple[int, str, str]


def lists_own_directory(source: str) -> bool:
    """True when the module source ``source`` lists a directory whose path
    it builds from ``__file__`` or ``__path__``."""
    return listed_places(source)[0]


def listed_places(source: str, top: str = "") -> Tuple[bool, List[Imported]]:
    """(whether ``source`` lists its own directory, the names it imports
    from its own top-level package ``top`` whose directories it lists):
    ``BRAIN.iterdir()`` after ``from .const import BRAIN`` gives (1,
    "const", "BRAIN"). Only modules that spell a listing call are parsed,
    and for imported names only those whose text passes such a name to
    one."""
    if not any(word in source for word in _WORDS):
        return False, []
    own = any(name in source for name in OWN_PLACE)
    if not own and not _may_list_imported(source, _listed_names(source), top):
        return False, []
    try:
        module = _Module(ast.parse(source), top)
    except (SyntaxError, ValueError):
        return False, []
    places = module.made_from(OWN_PLACE)
    if any(used & places for used in module.listed):
        return True, []
    used = set().union(*module.listed)
    return False, [module.imported[name] for name in
                   sorted(module.sources_of(used) & set(module.imported))]


class _Module:
    """What one walk over a module's tree finds: its "from ... import"
    names, the names each assignment's value uses, and the names each
    listing call's directory is made of."""

    def __init__(self, tree: ast.AST, top: str = "") -> None:
        self.imported: Dict[str, Imported] = {}
        self.assigned: List[Tuple[List[str], Set[str]]] = []
        self.listed: List[Set[str]] = []
        for node in ast.walk(tree):
            if isinstance(node, ast.ImportFrom) and \
                    _from_own(node.level, node.module or "", top):
                for alias in node.names:
                    if alias.name != "*":
                        self.imported[alias.asname or alias.name] = (
                            node.level, node.module or "", alias.name)
            elif isinstance(node, ast.Assign):
                self.assigned.append((
                    [t.id for t in node.targets if isinstance(t, ast.Name)],
                    _names(node.value)))
            elif isinstance(node, ast.Call):
                func = node.func
                if _listing_function(func):
                    self.listed += [_names(arg) for arg in node.args]
                elif isinstance(func, ast.Attribute) and \
                        func.attr in LISTING_METHODS:
                    self.listed.append(_names(func.value))

    def made_from(self, seeds: Set[str]) -> Set[str]:
        """``seeds`` and the names assigned anywhere in the module from an
        expression using them (``HERE = os.path.dirname(__file__)``),
        followed through further assignments."""
        return self._through_assignments(seeds, forward=True)

    def sources_of(self, names: Set[str]) -> Set[str]:
        """``names`` and the names that the assignments to them (``BRAIN =
        ROOT / "brain"``) are made from, followed back."""
        return self._through_assignments(names, forward=False)

    def _through_assignments(self, names: Set[str], forward: bool) -> Set[str]:
        """``names`` grown along the assignments until nothing is added:
        from what a value uses to its targets, or back."""
        found = set(names)
        grew = True
        while grew:
            grew = False
            for targets, used in self.assigned:
                given, taken = (used, set(targets)) if forward else (
                    set(targets), used)
                if found & given and not found.issuperset(taken):
                    found.update(taken)
                    grew = True
        return found


def _names(node: ast.AST) -> Set[str]:
    return {n.id for n in ast.walk(node) if isinstance(n, ast.Name)}


def _from_own(level: int, module: str, top: str) -> bool:
    """True for "from MODULE import ..." inside the top-level package
    ``top``: a relative import, or one of ``top`` or below it."""
    return bool(level) or bool(top) and (
        module == top or module.startswith(top + "."))


def _listed_names(source: str) -> Set[str]:
    """The names right before a listing method and first in a listing
    function's arguments, by the text."""
    names = set()
    for word, pattern in _LISTING_CALLS:
        if word not in source:  # a pattern that starts with a word is fast
            continue
        for call in pattern.finditer(source):
            found = _NAME_AFTER.match(source, call.end())
            if found:
                names.add(found.group(1))
            if word in ("iterdir", "glob"):  # rglob and Path.glob too
                found = _NAME_BEFORE.search(
                    source, max(0, call.start() - 80), call.start())
                if found:
                    names.add(found.group(1))
    return names


def _may_list_imported(source: str, listed: Set[str], top: str) -> bool:
    """True when one of the ``listed`` names of ``source`` is, by its text,
    imported by name from the module's own top-level package ``top`` or
    assigned from a name imported so: only then is the module parsed to
    follow an imported directory."""
    if not listed:
        return False
    own = r"\.[\w.]*" + (r"|%s(?:\.[\w.]+)?" % re.escape(top) if top else "")
    texts = re.findall(r"^[ \t]*from[ \t]+(?:%s)[ \t]+import[ \t]+"
                       r"(\([^)]*\)|[^\n]*)" % own, source, re.M)
    imported = set(re.findall(r"\w+", " ".join(texts)))
    if listed & imported:
        return True
    for name in listed:
        for value in re.findall(r"^[ \t]*%s[ \t]*=(?!=)([^\n]*)" % name,
                                source, re.M):
            if imported & set(re.findall(r"\w+", value)):
                return True
    return False


def own_place_names(source: str) -> Set[str]:
    """The names the module ``source`` makes from its own ``__file__`` or
    ``__path__`` (empty when it does not parse)."""
    try:
        return _Module(ast.parse(source)).made_from(OWN_PLACE)
    except (SyntaxError, ValueError):
        return set()


def _listing_function(func: ast.expr) -> bool:
    if isinstance(func, ast.Attribute) and isinstance(func.value, ast.Name):
        return (func.value.id, func.attr) in LISTING_FUNCTIONS
    if isinstance(func, ast.Name):
        return any(func.id == name for _, name in LISTING_FUNCTIONS)
    return False


def listing_packages(modules: Iterable[Tuple[str, bool, str]]) -> List[str]:
    """The packages, among ``modules`` ((name, is_package, source file)),
    that one of their modules lists the directory of: a package's own
    module lists the package, a plain module its parent package. Modules
    at the top level, whose directory is the run directory, count for
    nothing. A directory listed in one module and made from ``__file__``
    in another, which defines it and is imported from it by name
    (astroid's plugin directory), is that other module's package."""
    table = list(modules)
    by_name = {name: (is_package, path) for name, is_package, path in table}
    found: List[str] = []
    for name, is_package, path in table:
        source = _read(path)
        if source is None:
            continue
        lists_own, imported = listed_places(source, name.split(".")[0])
        package = name if is_package else name.rpartition(".")[0]
        places: List[Optional[str]] = [package] if lists_own else [
            _defining_package(by_name, name, is_package, ref)
            for ref in imported]
        found += [p for p in places if p and p not in found]
    return sorted(found)


def _defining_package(by_name: Dict[str, Tuple[bool, str]], importer: str,
                      importer_is_package: bool, ref: Imported
                      ) -> Optional[str]:
    """The package of the collected module that ``ref`` imports a name
    from, when that module makes the name from its own place."""
    level, relative, name = ref
    module = imports.resolve(imports.ImportRef(relative, level), importer,
                             importer_is_package)
    if module is None or module not in by_name:
        return None
    is_package, path = by_name[module]
    source = _read(path)
    if source is None or name not in own_place_names(source):
        return None
    return module if is_package else module.rpartition(".")[0] or None


def _read(path: str) -> Optional[str]:
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return None
    return data.decode("utf-8", "replace")
