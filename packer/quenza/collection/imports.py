"""Reading the imports out of a module's source: which modules it names,
and where each import sits (inside a function, inside a ``try``), so that
the collector can tell a module-level need from an optional or lazy one.

The tree is walked with an explicit stack, so a deeply nested module does
not exhaust Python's recursion limit."""

import ast
import marshal
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Set, Tuple, Type, cast

from quenza.collection.codec_names import codec_module

# Functions that library modules run only as a program ("python -m
# tokenize" calls tokenize.main, which imports argparse); imports inside
# them are not followed, except in the application's own modules.
SELF_TEST_FUNCTIONS = frozenset(("main", "_main", "_test", "test", "_demo"))

# Calls whose constant string argument names a module to import.
IMPORT_CALLS = frozenset(("import_module", "__import__", "find_spec"))

# Calls whose constant string argument names a distribution whose metadata
# the code reads (importlib.metadata.version("Pygments"), ...).
METADATA_CALLS = frozenset(("version", "distribution", "metadata",
                            "requires", "files", "get_distribution",
                            "require"))

# Calls that load a console script's entry point from package metadata:
# load_entry_point("Dist==1.0", "console_scripts", "name"), as the scripts
# that pip and Debian install in /usr/bin do.
ENTRY_POINT_CALLS = frozenset(("load_entry_point",
                               "importlib_load_entry_point"))


@dataclass
class ImportRef:
    """One import statement's target: ``name`` is absolute for level 0,
    else relative to the importing module (``level`` leading dots);
    ``names`` are the names after ``from ... import``."""
    name: str
    level: int = 0
    names: Tuple[str, ...] = ()
    in_function: bool = False
    in_try: bool = False
    line: int = 0
    group: int = 0        # the try statement whose body holds it
    fallback_of: int = 0  # the try statement whose handler holds it


@dataclass
class Scan:
    imports: List[ImportRef]
    entry_points: List[Tuple[str, str, str]]  # (dist spec, group, name)
    distributions: List[str]                   # metadata read by name
    # encodings modules of the codecs that string constants name
    codecs: List[str] = field(default_factory=list)


def parse(source: bytes, filename: str) -> ast.Module:
    """The module's tree; raises SyntaxError or ValueError as compile()
    would."""
    return ast.parse(source, filename)


def scan_source(source: bytes, filename: str, library: bool,
                stdlib: bool = False
                ) -> Tuple[Optional[bytes], Optional[Exception]]:
    """(scan_to_data of the module's imports, None), or (None, the
    SyntaxError or ValueError that parsing ``source`` raised)."""
    try:
        tree = parse(source, filename)
    except (SyntaxError, ValueError) as e:
        return None, e
    return scan_to_data(scan(tree, library, stdlib)), None


# A node to walk: (node, in_function, in_try, top_level, group, fallback_of)
_Walk = Tuple[ast.AST, bool, bool, bool, int, int]


def scan(tree: ast.Module, library: bool, stdlib: bool = False) -> Scan:
    """The imports of a parsed module. For ``library`` code the top-level
    ``if __name__ == "__main__":`` blocks are passed over, for ``stdlib``
    modules also the bodies of the SELF_TEST_FUNCTIONS."""
    found: List[ImportRef] = []
    entry_points: List[Tuple[str, str, str]] = []
    distributions: List[str] = []
    codecs: Set[str] = set()
    stack: List[_Walk] = [
        (n, False, False, True, 0, 0) for n in reversed(tree.body)]
    tries = 0
    while stack:
        node, in_function, in_try, top, group, fallback = stack.pop()
        if not isinstance(node, _HOLDS_STATEMENTS):
            _scan_expression(node, in_function, in_try, found, entry_points,
                             distributions, codecs)
            continue
        if isinstance(node, ast.Import):
            for alias in node.names:
                found.append(ImportRef(alias.name, 0, (), in_function,
                                       in_try, node.lineno, group, fallback))
            continue
        if isinstance(node, ast.ImportFrom):
            found.append(ImportRef(node.module or "", node.level,
                                   tuple(a.name for a in node.names),
                                   in_function, in_try, node.lineno, group,
                                   fallback))
            continue
        children = _children(node, library, top)
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            if stdlib and node.name in SELF_TEST_FUNCTIONS:
                continue
            in_function = True
        if isinstance(node, ast.Try) or type(node).__name__ == "TryStar":
            # ast.TryStar (3.11, "except*") has the fields of ast.Try
            statement = cast(ast.Try, node)
            tries += 1
            # the handlers' imports stand in for the body's when it fails
            body: List[_Walk] = [
                (c, in_function, True, top, tries, fallback)
                for c in statement.body]
            handlers: List[_Walk] = [
                (c, in_function, in_try, top, group, tries)
                for c in statement.handlers]
            rest: List[_Walk] = [
                (c, in_function, in_try, top, group, fallback)
                for c in statement.orelse + statement.finalbody]
            stack.extend(reversed(body + handlers + rest))
            continue
        stack.extend(reversed([(c, in_function, in_try, top and
                                isinstance(node, (ast.If, ast.With)),
                                group, fallback) for c in children]))
    return Scan(found, entry_points, distributions, sorted(codecs))


# The nodes that statements can lie under; below any other node (an
# expression, a function's arguments, a keyword...) only calls and
# constants matter, and the walk there is the hot part of a scan.
_HOLDS_STATEMENTS = tuple(getattr(ast, name) for name in (
    "mod", "stmt", "excepthandler", "match_case") if hasattr(ast, name))


def _scan_expression(root, in_function, in_try, found, entry_points,
                     distributions, codecs):
    """Notes the calls and codec names in the tree under ``root``, which
    holds no statements, in the order of the statement walk."""
    stack = [root]
    constant, call, function, base = ast.Constant, ast.Call, ast.Lambda, \
        ast.AST
    pop, push, fields = stack.pop, stack.append, _CHILD_FIELDS
    while stack:
        node = pop()
        if node is _LEAVE_FUNCTION:
            in_function = False
            continue
        kind = type(node)
        if kind is constant:
            if type(node.value) is str:
                codec = codec_module(node.value)
                if codec:
                    codecs.add(codec)
            continue
        if kind is call:
            _note_call(node, in_function, in_try, found, entry_points,
                       distributions)
        elif kind is function and not in_function:
            in_function = True
            push(_LEAVE_FUNCTION)
        names = fields.get(kind)
        if names is None:
            names = fields[kind] = tuple(reversed(
                [f for f in kind._fields if f not in _NEVER_NODES]))
        for name in names:
            value = getattr(node, name, None)
            if type(value) is list:
                for item in reversed(value):
                    if isinstance(item, base):
                        push(item)
            elif isinstance(value, base):
                push(value)


# Marks, on the stack of an expression walk, the end of a lambda's body.
_LEAVE_FUNCTION = object()
# Fields of expressions that hold names, flags or contexts, never a node
# with a call or a constant under it; and, per node class, the others in
# the reverse of their order, as the walk pushes them.
_NEVER_NODES = frozenset(("id", "ctx", "attr", "arg", "kind", "conversion",
                          "is_async", "type_comment", "asname", "op", "ops"))
_CHILD_FIELDS: Dict[Type[ast.AST], Tuple[str, ...]] = {}


def scan_to_data(found: Scan) -> bytes:
    """A Scan as bytes for the build cache."""
    return marshal.dumps((
        [(r.name, r.level, r.names, r.in_function, r.in_try, r.line,
          r.group, r.fallback_of) for r in found.imports],
        found.entry_points, found.distributions, found.codecs))


def scan_from_data(data: Optional[bytes]) -> Optional[Scan]:
    """The Scan that scan_to_data gave ``data``; None for None or for bytes
    that do not hold one."""
    if data is None:
        return None
    try:
        refs, entry_points, distributions, codecs = marshal.loads(data)
        return Scan([ImportRef(*ref) for ref in refs],
                    [(d, g, n) for d, g, n in entry_points],
                    list(distributions),
                    list(codecs))
    except (ValueError, EOFError, TypeError):
        return None


def _children(node, library, top):
    if library and top and isinstance(node, ast.If) and \
            _is_main_test(node.test):
        return list(node.orelse)
    return list(ast.iter_child_nodes(node))


def _is_main_test(node):
    """True for the test of ``if __name__ == "__main__":``."""
    if not (isinstance(node, ast.Compare) and len(node.ops) == 1 and
            isinstance(node.ops[0], ast.Eq)):
        return False
    sides = [node.left, node.comparators[0]]
    return any(isinstance(n, ast.Name) and n.id == "__name__"
               for n in sides) and \
        any(_text(n) == "__main__" for n in sides)


def _text(node: ast.AST) -> Optional[str]:
    if isinstance(node, ast.Constant) and isinstance(node.value, str):
        return node.value
    return None


def _call_name(node: ast.Call) -> Optional[str]:
    if isinstance(node.func, ast.Name):
        return node.func.id
    if isinstance(node.func, ast.Attribute):
        return node.func.attr
    return None


def _note_call(node, in_function, in_try, found, entry_points,
               distributions):
    name = _call_name(node)
    texts = [_text(a) for a in node.args]
    if name in METADATA_CALLS and len(texts) == 1 and texts[0]:
        distributions.append(texts[0].partition("==")[0].strip())
    if name in IMPORT_CALLS and texts and texts[0] and \
            not texts[0].startswith("."):
        found.append(ImportRef(texts[0], 0, (), in_function, in_try,
                               node.lineno))
    elif name in ENTRY_POINT_CALLS and len(texts) == 3 and all(texts):
        entry_points.append(tuple(texts))


def resolve(ref: ImportRef, importer: str,
            importer_is_package: bool) -> Optional[str]:
    """The absolute module name ``ref`` imports from the module
    ``importer``; None when a relative import climbs above the top."""
    if not ref.level:
        return ref.name
    parts = importer.split(".")
    if not importer_is_package:
        parts = parts[:-1]
    if ref.level - 1 > len(parts) - 1 or not parts:
        return None
    base = parts[:len(parts) - (ref.level - 1)]
    return ".".join(base + ([ref.name] if ref.name else []))


def entry_point_target(value: str) -> Optional[str]:
    """The module of an entry point value "module:attr [extras]"."""
    module = value.split(":")[0].split("[")[0].strip()
    return module or None
