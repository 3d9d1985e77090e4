"""Packages that read their own directory at run time: a module that lists
the directory its package lies in (os.listdir, os.scandir, os.walk, glob
or pathlib's iterdir/glob on a path made from ``__file__`` or
``__path__``) expects its modules there as files, which the PYZ does not
give. Such packages are shipped as files on disk instead (see
docs/packaging.md, "Packages that list their own directory")."""

import ast
from typing import Iterable, List, Optional, Set, Tuple

# Calls that list a directory: module functions, and methods of a path.
LISTING_FUNCTIONS = {("os", "listdir"), ("os", "scandir"), ("os", "walk"),
                     ("glob", "glob"), ("glob", "iglob")}
LISTING_METHODS = {"iterdir", "glob", "rglob"}
# What the directory's path is made from.
OWN_PLACE = {"__file__", "__path__"}
# Cheap test before a module is parsed: all listing calls spell one of these.
_WORDS = ("listdir", "scandir", "walk", "glob", "iterdir")


def lists_own_directory(source: str) -> bool:
    """True when the module source ``source`` lists a directory whose path
    it builds from ``__file__`` or ``__path__``."""
    if not any(word in source for word in _WORDS) or \
            not any(name in source for name in OWN_PLACE):
        return False
    try:
        tree = ast.parse(source)
    except (SyntaxError, ValueError):
        return False
    places = _own_place_names(tree)
    for node in ast.walk(tree):
        if not isinstance(node, ast.Call):
            continue
        func = node.func
        if _listing_function(func):
            if any(_uses(arg, places) for arg in node.args):
                return True
        elif isinstance(func, ast.Attribute) and \
                func.attr in LISTING_METHODS and _uses(func.value, places):
            return True
    return False


def _own_place_names(tree: ast.AST) -> Set[str]:
    """``__file__``, ``__path__`` and the names assigned anywhere in the
    module from an expression using them (``HERE = os.path.dirname(
    __file__)``), followed through further assignments."""
    assigned = [(node.targets, node.value) for node in ast.walk(tree)
                if isinstance(node, ast.Assign)]
    places = set(OWN_PLACE)
    grew = True
    while grew:
        grew = False
        for targets, value in assigned:
            if not _uses(value, places):
                continue
            for target in targets:
                if isinstance(target, ast.Name) and target.id not in places:
                    places.add(target.id)
                    grew = True
    return places


def _listing_function(func: ast.expr) -> bool:
    if isinstance(func, ast.Attribute) and isinstance(func.value, ast.Name):
        return (func.value.id, func.attr) in LISTING_FUNCTIONS
    if isinstance(func, ast.Name):
        return any(func.id == name for _, name in LISTING_FUNCTIONS)
    return False


def _uses(node: ast.AST, names: Set[str]) -> bool:
    return any(isinstance(n, ast.Name) and n.id in names
               for n in ast.walk(node))


def listing_packages(modules: Iterable[Tuple[str, bool, str]]) -> List[str]:
    """The packages, among ``modules`` ((name, is_package, source file)),
    that one of their modules lists the directory of: a package's own
    module lists the package, a plain module its parent package. Modules
    at the top level, whose directory is the run directory, count for
    nothing."""
    found = []
    for name, is_package, path in modules:
        package = name if is_package else name.rpartition(".")[0]
        if not package or package in found:
            continue
        source = _read(path)
        if source is not None and lists_own_directory(source):
            found.append(package)
    return sorted(found)


def _read(path: str) -> Optional[str]:
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return None
    return data.decode("utf-8", "replace")
