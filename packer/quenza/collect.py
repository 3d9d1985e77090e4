"""Finding what an application needs: its own modules and packages (those
beside the entry script, taken whole), the modules they import (found with
modulefinder in the interpreter running the packer, which is the one being
packaged), extension modules, package data, and the modules interpreter
start-up reads from base_library.zip."""

import ast
import importlib.machinery
import modulefinder
import os
import sys
import sysconfig
from dataclasses import dataclass, field
from typing import List

from . import QuenzaError, walk

PACKER_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Modules that C code imports by name, where modulefinder cannot see it.
IMPLICIT_IMPORTS = {
    "time": ["_strptime"],
    "_datetime": ["_strptime"],
    "_pickle": ["copyreg", "_compat_pickle"],
    "_elementtree": ["xml.etree.ElementPath"],
    "_json": ["json.decoder"],
    "pyexpat": ["xml.parsers.expat.errors"],
}


# Reached through imports inside functions or "if __name__ == '__main__'"
# blocks of ordinary modules (heapq imports doctest for its self-test), and
# never needed unless the application imports them itself. The two importlib
# modules are frozen into the interpreter; their sources only drag in more.
DEVELOPMENT_MODULES = (
    "doctest", "pdb", "pydoc", "pydoc_data", "unittest", "test", "tkinter",
    "_tkinter", "idlelib", "lib2to3", "distutils", "ensurepip", "turtle",
    "turtledemo", "venv", "_testcapi", "_testinternalcapi", "_testbuffer",
    "_testimportmultiple", "_testmultiphase", "_xxtestfuzz",
    "importlib._bootstrap", "importlib._bootstrap_external",
)


# Files that often lie beside an application without being part of it.
NOT_APPLICATION_FILES = ("setup.py", "conftest.py")

# Functions that library modules run only as a program ("python -m
# tokenize" calls tokenize.main, which imports argparse); imports inside them
# are not followed, except in the application's own modules.
SELF_TEST_FUNCTIONS = frozenset(("main", "_main", "_test", "test", "_demo"))


class _ModuleFinder(modulefinder.ModuleFinder):
    def __init__(self, own_dir, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.own_dir = own_dir + os.sep

    def load_module(self, fqname, fp, pathname, file_info):
        if file_info[2] == modulefinder._PY_SOURCE and \
                not pathname.startswith(self.own_dir):
            source = fp.read()
            tree = _without_main_block(source, pathname)
            # compile() takes the tree, or the source, as it is
            fp = _Parsed(source if tree is None else tree)
        return super().load_module(fqname, fp, pathname, file_info)

    def scan_code(self, co, m):
        if co.co_name in SELF_TEST_FUNCTIONS and \
                not (m.__file__ or "").startswith(self.own_dir):
            return
        super().scan_code(co, m)


class _Parsed:
    """Stands in for the open source file modulefinder compiles."""

    def __init__(self, content):
        self.content = content

    def read(self):
        return self.content


def _is_main_test(node):
    """True for the test of ``if __name__ == "__main__":``."""
    if not (isinstance(node, ast.Compare) and len(node.ops) == 1 and
            isinstance(node.ops[0], ast.Eq)):
        return False
    sides = [node.left, node.comparators[0]]
    return any(isinstance(n, ast.Name) and n.id == "__name__"
               for n in sides) and \
        any(isinstance(n, ast.Constant) and n.value == "__main__"
            for n in sides)


def _without_main_block(source, pathname):
    """The module's syntax tree without its top-level ``if __name__ ==
    "__main__":`` blocks (their else branches stay), or None when it does
    not parse (modulefinder then reports the error itself)."""
    try:
        tree = ast.parse(source, pathname)
    except (SyntaxError, ValueError):
        return None
    body = []
    for node in tree.body:
        if isinstance(node, ast.If) and _is_main_test(node.test):
            body.extend(node.orelse)
        else:
            body.append(node)
    tree.body = body
    return tree


@dataclass
class PythonModule:
    name: str
    is_package: bool
    source: str      # the .py file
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
    data_files: List[tuple] = field(default_factory=list)  # (source, dest)
    missing: List[str] = field(default_factory=list)


def relative_filename(name, is_package):
    """The file name a module has under the run directory."""
    stem = name.replace(".", "/")
    return stem + "/__init__.py" if is_package else stem + ".py"


def own_modules(script):
    """The modules and packages beside the entry script (the script itself
    excluded) and the data files inside those packages: ([names],
    [(source, dest)])."""
    top = os.path.dirname(os.path.abspath(script))
    script_name = os.path.basename(script)
    names, data = [], []
    try:
        entries = sorted(os.listdir(top))
    except OSError as e:
        raise QuenzaError("cannot list %s: %s" % (top, e.strerror))
    for entry in entries:
        path = os.path.join(top, entry)
        if entry.endswith(".py") and entry != script_name and \
                entry not in NOT_APPLICATION_FILES and \
                os.path.isfile(path) and entry[:-3].isidentifier():
            names.append(entry[:-3])
        elif entry.isidentifier() and \
                os.path.isfile(os.path.join(path, "__init__.py")):
            _walk_package(top, entry, names, data)
    return names, data


def _walk_package(top, package, names, data):
    """Adds the package ``package`` in ``top``, its subpackages (directories
    with an __init__.py) and their modules to ``names``, and every other
    file in them to ``data``; a directory in a package that is not a
    package itself (templates/, static/, ...) is taken whole as data."""
    names.append(package)
    packages = {(): package}  # directory parts -> package name

    def enter(path, parts):
        if parts[-1] == "__pycache__" or parts[-1].startswith("."):
            return False
        parent = packages.get(parts[:-1])
        if parent is not None and parts[-1].isidentifier() and \
                os.path.isfile(os.path.join(path, "__init__.py")):
            packages[parts] = parent + "." + parts[-1]
            names.append(packages[parts])
        return True

    root = os.path.join(top, package)
    for path, parts, is_dir in walk.tree(root, enter):
        entry = parts[-1]
        if is_dir or entry.startswith("."):
            continue
        parent = packages.get(parts[:-1])
        if parent is None:  # inside a data directory
            if not entry.endswith(".pyc"):
                data.append((path, "/".join((package,) + parts)))
        elif entry.endswith(".py"):
            if entry != "__init__.py" and entry[:-3].isidentifier():
                names.append(parent + "." + entry[:-3])
        elif not entry.endswith((".pyc", ".pyo")) and \
                not _is_extension(entry):
            data.append((path, "/".join((package,) + parts)))


def _is_extension(filename):
    return filename.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


def search_path(script):
    """Where modules are looked for: the script's directory, then the
    packer's interpreter's path without the packer itself."""
    top = os.path.dirname(os.path.abspath(script))
    rest = [p for p in sys.path
            if p and os.path.abspath(p) != PACKER_DIR and p != top]
    return [top] + rest


def syntax_error(path, error):
    """The packer's error for a SyntaxError in the file at ``path``."""
    return QuenzaError("syntax error in %s line %s: %s"
                       % (path, error.lineno, error.msg))


def collect(script, hidden_imports=(), exclude=()):
    """Everything the application at ``script`` imports, as a Collection.
    Raises QuenzaError when a hidden import cannot be found."""
    own, data = own_modules(script)
    top = os.path.dirname(os.path.abspath(script))
    wanted = direct_imports([script] + [
        os.path.join(top, relative_filename(n, False)) for n in own] + [
        os.path.join(top, relative_filename(n, True)) for n in own])
    wanted.update(n.split(".")[0] for n in hidden_imports)
    excludes = [m for m in DEVELOPMENT_MODULES
                if m.split(".")[0] not in wanted] + list(exclude)
    finder = _ModuleFinder(top, path=search_path(script), excludes=excludes)
    try:
        finder.run_script(script)
    except SyntaxError as e:
        raise syntax_error(e.filename, e)
    for name in own:
        _import(finder, name, script)
    for name in hidden_imports:
        try:
            finder.import_hook(name)
        except ImportError:
            raise QuenzaError("hidden import %s not found" % name)
        if name not in finder.modules:
            raise QuenzaError("hidden import %s not found" % name)
    _add_implicit_imports(finder)
    return _classify(finder, data, set(own))


def direct_imports(paths):
    """Top-level names of the modules that the files at ``paths`` import
    themselves; paths that do not exist are passed over. A file that does
    not parse is an error: it is the application's own."""
    names = set()
    for path in paths:
        try:
            with open(path, "rb") as f:
                tree = ast.parse(f.read(), path)
        except OSError:
            continue
        except SyntaxError as e:
            raise syntax_error(path, e)
        except ValueError as e:
            raise QuenzaError("cannot parse %s: %s" % (path, e))
        for node in ast.walk(tree):
            if isinstance(node, ast.Import):
                names.update(a.name.split(".")[0] for a in node.names)
            elif isinstance(node, ast.ImportFrom) and node.module and \
                    not node.level:
                names.add(node.module.split(".")[0])
    return names


def _import(finder, name, script):
    try:
        finder.import_hook(name)
    except SyntaxError as e:
        raise syntax_error(e.filename, e)
    except ImportError as e:
        raise QuenzaError("cannot import %s beside %s: %s"
                          % (name, script, e))


def _add_implicit_imports(finder):
    pending = list(finder.modules)
    while pending:
        name = pending.pop()
        for extra in IMPLICIT_IMPORTS.get(name, ()):
            if extra not in finder.modules:
                try:
                    finder.import_hook(extra)
                except ImportError:
                    continue
                pending.append(extra)


def _classify(finder, data, own):
    result = Collection(data_files=data)
    dynload = os.path.realpath(sysconfig.get_config_var("DESTSHARED") or "")
    for name in sorted(finder.modules):
        module = finder.modules[name]
        source = module.__file__
        if name == "__main__" or not source:
            continue  # the script itself, built-in or frozen modules
        is_package = module.__path__ is not None
        if source.endswith(".py"):
            result.modules.append(PythonModule(
                name, is_package, source, relative_filename(name, is_package)))
        elif _is_extension(source):
            base = os.path.basename(source)
            if "." not in name or \
                    os.path.realpath(os.path.dirname(source)) == dynload:
                dest = "lib-dynload/" + base
            else:
                dest = name.rpartition(".")[0].replace(".", "/") + "/" + base
            result.extensions.append(ExtensionModule(name, source, dest))
    result.missing = sorted(set(
        n.split(".")[0] for n, importers in finder.badmodules.items()
        if n.split(".")[0] not in finder.modules and
        any(i == "__main__" or i in own for i in importers)))
    return result


def extension_module(name):
    """The ExtensionModule for one module of lib-dynload, or None when this
    interpreter has it built in or lacks it."""
    spec = importlib.machinery.PathFinder.find_spec(
        name, [sysconfig.get_config_var("DESTSHARED")])
    if spec is None or not _is_extension(spec.origin or ""):
        return None
    return ExtensionModule(name, spec.origin,
                           "lib-dynload/" + os.path.basename(spec.origin))


def startup_modules(version=None):
    """The modules interpreter start-up imports from the search path in
    isolated mode without site, before any PYZ is on sys.path."""
    version = version or sys.version_info[:2]
    names = ["encodings", "encodings.aliases", "encodings.utf_8",
             "encodings.latin_1", "encodings.ascii",
             "warnings"]  # imported during start-up when -W options are set
    if version < (3, 11):
        names += ["abc", "codecs", "io"]  # frozen into the library later
    if version < (3, 10):
        names += ["_bootlocale"]  # imported by _io for the locale encoding
    return names


def encodings_modules():
    """Every module of the encodings package: any codec may be looked up at
    run time, some (the locale's) during start-up."""
    import encodings
    directory = os.path.dirname(encodings.__file__)
    names = ["encodings"]
    for entry in sorted(os.listdir(directory)):
        if entry.endswith(".py") and entry != "__init__.py":
            names.append("encodings." + entry[:-3])
    return names


def find_source(name):
    """The PythonModule for a module of the packer's interpreter, found on
    its search path."""
    parts = name.split(".")
    path = None
    for depth in range(len(parts)):
        spec = importlib.machinery.PathFinder.find_spec(
            ".".join(parts[:depth + 1]), path)
        if spec is None:
            raise QuenzaError("module %s not found" % name)
        path = spec.submodule_search_locations
    if spec.origin is None or not spec.origin.endswith(".py"):
        raise QuenzaError("module %s has no Python source" % name)
    is_package = spec.submodule_search_locations is not None
    return PythonModule(name, is_package, spec.origin,
                        relative_filename(name, is_package))
