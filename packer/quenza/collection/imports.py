"""Reading the imports out of a module's source: which modules it names,
and where each import sits (inside a function, inside a ``try``, inside an
``except`` block), so that the collector can tell a module-level need from
an optional or lazy one. Outside the standard library it also notes the
strings that may name modules (a constant "pkg.sub", a pattern such as
f"{__name__}.backends.{name}") and the entry-point groups the code reads.

The tree is walked with an explicit stack, so a deeply nested module does
not exhaust Python's recursion limit."""

import ast
import marshal
import re
from dataclasses import dataclass, field
from typing import (Any, Callable, Dict, List, Mapping, Optional, Pattern,
                    Sequence, Set, Tuple, Type, cast)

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

# Calls that read the entry points of a group given as group="...":
# importlib.metadata.entry_points(group=...), entry_points().select(...),
# pkg_resources.iter_entry_points("group") (which also takes it first).
GROUP_CALLS = frozenset(("entry_points", "select", "iter_entry_points"))
GROUP_FIRST_CALLS = frozenset(("iter_entry_points",))
# Groups not followed: those packaging tools read while building a
# distribution (setuptools reads "distutils.commands"), and the commands a
# distribution installs, which run as programs of their own.
BUILD_GROUPS = frozenset(("console_scripts", "gui_scripts"))
BUILD_GROUP_PREFIXES = ("distutils.", "setuptools.", "egg_info.")

# The parts of a name pattern (Scan.names) that are not literal text: the
# module's __name__, its __package__, and any other value.
NAME, PACKAGE, ANY = "\0name", "\0package", "\0any"
_MODULE_NAME = re.compile(r"[A-Za-z_]\w*(\.[A-Za-z_]\w*)+\Z")
# How many identifier constants a scan keeps for filling name patterns.
MAX_WORDS = 2000
_NAME_TEXT = re.compile(r"[\w.]*\Z")
# %-format conversions; "%%" is a literal percent, never a module name
_PERCENT = re.compile(r"%(\([^)]*\))?[-#0 +]*\d*(\.\d+)?[a-zA-Z%]")
_BRACES = re.compile(r"\{([^{}]*)\}")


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
    in_handler: bool = False  # inside an except block, at any depth


@dataclass
class Scan:
    imports: List[ImportRef]
    entry_points: List[Tuple[str, str, str]]  # (dist spec, group, name)
    distributions: List[str]                   # metadata read by name
    # encodings modules of the codecs that string constants name
    codecs: List[str] = field(default_factory=list)
    # strings that may name modules: each a tuple of literal texts and the
    # markers NAME, PACKAGE and ANY ("pkg.sub" is ("pkg.sub",))
    names: List[Tuple[str, ...]] = field(default_factory=list)
    # entry-point groups read by a constant name
    groups: List[str] = field(default_factory=list)
    # constant strings that are plain identifiers (at most MAX_WORDS): the
    # submodule names a pattern such as "pkg." + name may be filled with
    words: List[str] = field(default_factory=list)
    # attribute chains into a virtual package ("six.moves.queue"), each
    # with whether it is inside a function
    attributes: List[Tuple[str, bool]] = field(default_factory=list)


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


# A node to walk: (node, in_function, in_try, top_level, group, fallback_of,
# in_handler)
_Walk = Tuple[ast.AST, bool, bool, bool, int, int, bool]


class _Found:
    """What a scan has found so far; ``names`` and ``groups`` are None
    for the standard library, whose names in strings are not followed."""

    def __init__(self, stdlib: bool) -> None:
        self.imports: List[ImportRef] = []
        self.entry_points: List[Tuple[str, str, str]] = []
        self.distributions: List[str] = []
        self.codecs: Set[str] = set()
        self.names: Optional[Set[Tuple[str, ...]]] = \
            None if stdlib else set()
        self.groups: Optional[Set[str]] = None if stdlib else set()
        self.words: Set[str] = set()
        # the "+" operations inside a concatenation already read whole
        self.inner: Set[int] = set()
        self.attributes: Set[Tuple[str, bool]] = set()
        # the attributes inside a chain already read whole
        self.inner_attributes: Set[int] = set()


def scan(tree: ast.Module, library: bool, stdlib: bool = False) -> Scan:
    """The imports of a parsed module. For ``library`` code the top-level
    ``if __name__ == "__main__":`` blocks are passed over, for ``stdlib``
    modules also the bodies of the SELF_TEST_FUNCTIONS."""
    out = _Found(stdlib)
    found = out.imports
    constants = _version_constants(tree)
    stack: List[_Walk] = [
        (n, False, False, True, 0, 0, False) for n in reversed(tree.body)]
    tries = 0
    while stack:
        node, in_function, in_try, top, group, fallback, handler = \
            stack.pop()
        if not isinstance(node, _HOLDS_STATEMENTS):
            _scan_expression(node, in_function, in_try, handler, out)
            continue
        if isinstance(node, ast.Import):
            for alias in node.names:
                found.append(ImportRef(alias.name, 0, (), in_function,
                                       in_try, node.lineno, group, fallback,
                                       handler))
            continue
        if isinstance(node, ast.ImportFrom):
            found.append(ImportRef(node.module or "", node.level,
                                   tuple(a.name for a in node.names),
                                   in_function, in_try, node.lineno, group,
                                   fallback, handler))
            continue
        children = _children(node, library, top, constants)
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
                (c, in_function, True, top, tries, fallback, handler)
                for c in statement.body]
            handlers: List[_Walk] = [
                (c, in_function, in_try, top, group, tries, True)
                for c in statement.handlers]
            rest: List[_Walk] = [
                (c, in_function, in_try, top, group, fallback, handler)
                for c in statement.orelse + statement.finalbody]
            stack.extend(reversed(body + handlers + rest))
            continue
        stack.extend(reversed([(c, in_function, in_try, top and
                                isinstance(node, (ast.If, ast.With)),
                                group, fallback, handler)
                               for c in children]))
    return Scan(found, out.entry_points, out.distributions,
                sorted(out.codecs), sorted(out.names or ()),
                sorted(out.groups or ()),
                # only a pattern with a variable part is ever filled with them
                sorted(out.words) if any(ANY in n for n in out.names or ())
                else [], sorted(out.attributes))


# The nodes that statements can lie under; below any other node (an
# expression, a function's arguments, a keyword...) only calls and
# constants matter, and the walk there is the hot part of a scan.
_HOLDS_STATEMENTS = tuple(getattr(ast, name) for name in (
    "mod", "stmt", "excepthandler", "match_case") if hasattr(ast, name))


def _scan_expression(root, in_function, in_try, handler, out):
    """Notes the calls, codec names and module names in the tree under
    ``root``, which holds no statements, in the order of the statement
    walk."""
    stack = [root]
    constant, call, function, base = ast.Constant, ast.Call, ast.Lambda, \
        ast.AST
    joined, binop = ast.JoinedStr, ast.BinOp
    names = out.names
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
                    out.codecs.add(codec)
                elif names is not None and _MODULE_NAME.match(node.value):
                    names.add((node.value,))
                elif names is not None and len(out.words) < MAX_WORDS and \
                        node.value.isidentifier():
                    out.words.add(node.value)
            continue
        if kind is call:
            _note_call(node, in_function, in_try, handler, out)
        elif kind is function and not in_function:
            in_function = True
            push(_LEAVE_FUNCTION)
        elif names is not None and (kind is joined or kind is binop):
            _note_pattern(_pattern(node, out.inner), names)
        elif kind is ast.Subscript and out.groups is not None:
            _note_subscript(node, out.groups)
        elif kind is ast.Attribute and id(node) not in out.inner_attributes:
            _note_attribute(node, in_function, out)
        names_ = fields.get(kind)
        if names_ is None:
            names_ = fields[kind] = tuple(reversed(
                [f for f in kind._fields if f not in _NEVER_NODES]))
        for name in names_:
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


def _part(node: ast.AST) -> Tuple[str, ...]:
    """One value inside a pattern, as pattern parts."""
    if isinstance(node, ast.Name) and node.id == "__name__":
        return (NAME,)
    if isinstance(node, ast.Name) and node.id == "__package__":
        return (PACKAGE,)
    text = _text(node)
    return (text,) if text is not None else (ANY,)


def _pattern(node: ast.AST, inner: Set[int]) -> Tuple[str, ...]:
    """The parts of an f-string, of "..." % values, of a "+"
    concatenation holding text, or of "...".format(...); () for anything
    else."""
    if isinstance(node, ast.JoinedStr):
        parts: List[str] = []
        for value in node.values:
            if isinstance(value, ast.FormattedValue):
                parts += _part(value.value)
            else:
                parts += _part(value)
        return tuple(parts)
    if not isinstance(node, ast.BinOp) or id(node) in inner:
        return ()
    if isinstance(node.op, ast.Mod) and _text(node.left) is not None:
        values = node.right.elts if isinstance(node.right, ast.Tuple) \
            else [node.right]
        return _fill(_PERCENT, cast(str, _text(node.left)), values, {})
    if not isinstance(node.op, ast.Add):
        return ()
    terms: List[ast.AST] = []
    pending: List[ast.AST] = [node]
    while pending:
        term = pending.pop()
        if isinstance(term, ast.BinOp) and isinstance(term.op, ast.Add):
            inner.add(id(term))
            pending += [term.right, term.left]
        else:
            terms.append(term)
    if not any(_text(t) is not None for t in terms):
        return ()
    parts = []
    for term in terms:
        parts += _pattern(term, inner) if isinstance(term, ast.JoinedStr) \
            else _part(term)
    return tuple(parts)


def _fill(placeholder: Pattern[str], text: str,
          values: Sequence[ast.AST],
          keywords: Mapping[str, ast.AST]) -> Tuple[str, ...]:
    """The parts of ``text`` with its placeholders taken, in order, from
    ``values`` (or by name from ``keywords``); ANY where that fails."""
    parts: List[str] = []
    at, index = 0, 0
    for match in placeholder.finditer(text):
        parts.append(text[at:match.start()])
        at = match.end()
        if match.group(0) == "%%":
            parts.append("%")
            continue
        key = match.group(1) or ""
        if placeholder is _PERCENT:
            value = values[index] if not key and index < len(values) \
                else None
        elif key.isdigit():
            value = values[int(key)] if int(key) < len(values) else None
        elif key:
            value = keywords.get(key)
        else:
            value = values[index] if index < len(values) else None
        index += 1
        parts += _part(value) if value is not None else (ANY,)
    parts.append(text[at:])
    return tuple(p for p in parts if p)


def _note_pattern(parts: Tuple[str, ...],
                  names: Set[Tuple[str, ...]]) -> None:
    """Keeps a pattern that can name a module: literal text of name
    characters only, with some text and some value in it."""
    merged: List[str] = []
    for part in parts:
        if merged and part not in (NAME, PACKAGE, ANY) and \
                merged[-1] not in (NAME, PACKAGE, ANY):
            merged[-1] += part
        elif not (merged and part == ANY and merged[-1] == ANY):
            merged.append(part)
    texts = [p for p in merged if p not in (NAME, PACKAGE, ANY)]
    if texts and len(texts) < len(merged) and \
            all(_NAME_TEXT.match(t) for t in texts):
        names.add(tuple(merged))


def _note_subscript(node: ast.Subscript, groups: Set[str]) -> None:
    """entry_points()["group"], the dictionary of Python 3.8 and 3.9."""
    index = node.slice
    if type(index).__name__ == "Index":  # Python 3.8 wraps the key
        index = getattr(index, "value", index)
    if isinstance(node.value, ast.Call) and \
            _call_name(node.value) == "entry_points":
        _note_group(_text(index), groups)


def _note_attribute(node: ast.Attribute, in_function: bool,
                    out: _Found) -> None:
    """Keeps a chain NAME.moves.X...: six's virtual package (and its
    vendored copies'), whose modules code reaches by attribute."""
    parts = [node.attr]
    value = node.value
    while isinstance(value, ast.Attribute):
        out.inner_attributes.add(id(value))
        parts.append(value.attr)
        value = value.value
    if isinstance(value, ast.Name) and len(parts) >= 2 and \
            parts[-1] in VIRTUAL_PACKAGE_NAMES:
        out.attributes.add((".".join([value.id] + parts[::-1]),
                            in_function))


def scan_to_data(found: Scan) -> bytes:
    """A Scan as bytes for the build cache."""
    return marshal.dumps((
        [(r.name, r.level, r.names, r.in_function, r.in_try, r.line,
          r.group, r.fallback_of, r.in_handler) for r in found.imports],
        found.entry_points, found.distributions, found.codecs, found.names,
        found.groups, found.words, found.attributes))


def scan_from_data(data: Optional[bytes]) -> Optional[Scan]:
    """The Scan that scan_to_data gave ``data``; None for None or for bytes
    that do not hold one."""
    if data is None:
        return None
    try:
        refs, entry_points, distributions, codecs, names, groups, words, \
            attributes = marshal.loads(data)
        return Scan([ImportRef(*ref) for ref in refs],
                    [(d, g, n) for d, g, n in entry_points],
                    list(distributions),
                    list(codecs), [tuple(n) for n in names], list(groups),
                    list(words), [(a, f) for a, f in attributes])
    except (ValueError, EOFError, TypeError):
        return None


def _children(node, library, top, constants):
    if library and top and isinstance(node, ast.If) and \
            _is_main_test(node.test):
        return list(node.orelse)
    if isinstance(node, ast.If):
        # a branch that no supported Python takes is not followed
        value = _static_value(node.test, constants)
        if value is not None:
            return [node.test] + (node.body if value else node.orelse)
    return list(ast.iter_child_nodes(node))


# The names of virtual packages reached by attribute: NAME.moves.X.
VIRTUAL_PACKAGE_NAMES = frozenset(("moves",))
# sys.version_info of the Pythons a packed application may run on (3.8
# and newer), sampled where a comparison with a short constant changes.
GUARD_VERSIONS = [(3, minor, micro, "final", 0)
                  for minor in range(8, 40) for micro in (0, 1, 50)]
# Constants of six that tell the major version.
SIX_VERSION_NAMES = {"PY2": lambda v: v[0] == 2, "PY3": lambda v: v[0] == 3,
                     "PY34": lambda v: v[0:2] >= (3, 4)}


class _NotStatic(Exception):
    pass


def _version_constants(tree: ast.Module) -> Dict[str, ast.AST]:
    """The module-level names bound once to an expression of the Python
    version alone (PY2 = sys.version_info[0] == 2), and those imported
    from six (from six import PY2)."""
    found: Dict[str, ast.AST] = {}
    bound: Dict[str, int] = {}
    for statement in tree.body:
        if isinstance(statement, ast.Assign):
            for target in statement.targets:
                if isinstance(target, ast.Name):
                    bound[target.id] = bound.get(target.id, 0) + 1
                    found[target.id] = statement.value
        elif isinstance(statement, ast.ImportFrom) and \
                (statement.module or "").split(".")[-1] == "six":
            for alias in statement.names:
                if alias.name in SIX_VERSION_NAMES:
                    found[alias.asname or alias.name] = ast.Attribute(
                        ast.Name("six", ast.Load()), alias.name, ast.Load())
    constants: Dict[str, ast.AST] = {}
    for name, value in found.items():
        if bound.get(name, 1) == 1 and \
                _static_value(value, constants) is not None:
            constants[name] = value
    return constants


def _static_value(test: ast.AST, constants: Dict[str, ast.AST]
                  ) -> Optional[bool]:
    """The truth of ``test`` when it is the same on every supported Python
    and depends on nothing but the version; None otherwise."""
    try:
        values = {bool(_evaluate(test, version, constants, 0))
                  for version in GUARD_VERSIONS}
    except (_NotStatic, TypeError, IndexError):
        return None
    return values.pop() if len(values) == 1 else None


def _evaluate(node: ast.AST, version: Tuple[Any, ...],
              constants: Dict[str, ast.AST], depth: int) -> Any:
    if depth > 20:
        raise _NotStatic()
    depth += 1
    if isinstance(node, ast.Constant) and \
            isinstance(node.value, (int, str)) and \
            not isinstance(node.value, bool):
        return node.value
    if isinstance(node, ast.Tuple):
        return tuple(_evaluate(e, version, constants, depth)
                     for e in node.elts)
    if isinstance(node, ast.Name) and node.id in constants:
        return _evaluate(constants[node.id], version, constants, depth)
    if isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name):
        if node.value.id == "sys" and node.attr == "version_info":
            return version
        if node.value.id == "six" and node.attr in SIX_VERSION_NAMES:
            return SIX_VERSION_NAMES[node.attr](version)
    if isinstance(node, ast.Attribute) and node.attr in ("major", "minor"):
        value = _evaluate(node.value, version, constants, depth)
        if value is version:
            return version[0 if node.attr == "major" else 1]
    if isinstance(node, ast.Subscript):
        return _subscript(node, version, constants, depth)
    if isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.Not):
        return not _evaluate(node.operand, version, constants, depth)
    if isinstance(node, ast.BoolOp):
        values = [_evaluate(v, version, constants, depth)
                  for v in node.values]
        return all(values) if isinstance(node.op, ast.And) else any(values)
    if isinstance(node, ast.Compare):
        left = _evaluate(node.left, version, constants, depth)
        for op, right_node in zip(node.ops, node.comparators):
            right = _evaluate(right_node, version, constants, depth)
            if type(op) not in _COMPARE or not _COMPARE[type(op)](left, right):
                if type(op) not in _COMPARE:
                    raise _NotStatic()
                return False
            left = right
        return True
    raise _NotStatic()


def _subscript(node: ast.Subscript, version: Tuple[Any, ...],
               constants: Dict[str, ast.AST], depth: int) -> Any:
    value = _evaluate(node.value, version, constants, depth)
    if value is not version:
        raise _NotStatic()
    index: Any = node.slice
    if type(index).__name__ == "Index":  # Python 3.8 wraps the key
        index = getattr(index, "value", index)
    if isinstance(index, ast.Slice) and index.step is None:
        lower = _evaluate(index.lower, version, constants, depth) \
            if index.lower is not None else None
        upper = _evaluate(index.upper, version, constants, depth) \
            if index.upper is not None else None
        return version[lower:upper]
    at = _evaluate(index, version, constants, depth)
    if not isinstance(at, int):
        raise _NotStatic()
    return version[at]


_COMPARE: Dict[Any, Callable[[Any, Any], bool]] = {
    ast.Lt: lambda a, b: a < b, ast.LtE: lambda a, b: a <= b,
    ast.Gt: lambda a, b: a > b, ast.GtE: lambda a, b: a >= b,
    ast.Eq: lambda a, b: a == b, ast.NotEq: lambda a, b: a != b,
}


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


def _note_call(node, in_function, in_try, handler, out):
    name = _call_name(node)
    texts = [_text(a) for a in node.args]
    if name in METADATA_CALLS and len(texts) == 1 and texts[0]:
        out.distributions.append(texts[0].partition("==")[0].strip())
    if name in IMPORT_CALLS and texts and texts[0] and \
            not texts[0].startswith("."):
        out.imports.append(ImportRef(texts[0], 0, (), in_function, in_try,
                                     node.lineno, in_handler=handler))
    elif name in ENTRY_POINT_CALLS and len(texts) == 3 and all(texts):
        out.entry_points.append(tuple(texts))
    if out.names is None:
        return
    if name in IMPORT_CALLS and node.args:
        _note_relative(node, out.names)
    elif name == "format" and isinstance(node.func, ast.Attribute) and \
            _text(node.func.value) is not None:
        _note_pattern(_fill(_BRACES, cast(str, _text(node.func.value)),
                            node.args, {k.arg: k.value for k in node.keywords
                                        if k.arg}), out.names)
    if name in GROUP_CALLS:
        group = next((_text(k.value) for k in node.keywords
                      if k.arg == "group"), None)
        if group is None and name in GROUP_FIRST_CALLS and texts:
            group = texts[0]
        if group is None and name == "select" and texts and \
                isinstance(node.func, ast.Attribute) and \
                isinstance(node.func.value, ast.Call) and \
                _call_name(node.func.value) == "entry_points":
            group = texts[0]
        _note_group(group, out.groups)
    elif name == "get" and texts and \
            isinstance(node.func, ast.Attribute) and \
            isinstance(node.func.value, ast.Call) and \
            _call_name(node.func.value) == "entry_points":
        _note_group(texts[0], out.groups)


def _note_group(group: Optional[str], groups: Set[str]) -> None:
    if group and group not in BUILD_GROUPS and \
            not group.startswith(BUILD_GROUP_PREFIXES):
        groups.add(group)


def _note_relative(node: ast.Call, names: Set[Tuple[str, ...]]) -> None:
    """import_module(".sub", __package__) and the like: a relative name
    (text or pattern) anchored to the module's package."""
    first = node.args[0]
    text = _text(first)
    parts = (text,) if text is not None else _pattern(first, set())
    if not parts or not parts[0].startswith(".") or \
            parts[0].startswith(".."):
        return
    anchors: List[ast.AST] = list(node.args[1:2])
    anchors += [k.value for k in node.keywords if k.arg == "package"]
    if not anchors:
        return
    base = _part(anchors[0])
    if base in ((NAME,), (PACKAGE,)):
        # relative to __name__ as the package argument is the same as to
        # __package__ in a package's __init__, where this is written
        _note_pattern((PACKAGE,) + parts, names)
    elif base != (ANY,):
        _note_pattern(base + parts, names)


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
