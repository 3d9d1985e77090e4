"""PYZ: our archive of compiled modules, read at run time straight from the
executable by the bootstrap importer (qnz_bootstrap.py).

Layout (all integers big-endian, offsets relative to the PYZ's first byte):

    0   4  b"QPYZ"
    4   4  the interpreter's bytecode magic (importlib.util.MAGIC_NUMBER)
    8   4  index_offset
    12  4  index_length
    16  .. member data: one marshalled code object per module, stored
    index_offset: marshal.dumps({module name: (is_package, offset, length)})
    after the index, optionally: b"QEXT", 4-byte length, marshal.dumps(
        {"source": {module name: (offset, length)},
         "main": (offset, length)})
    The extension's members lie among the others: UTF-8 source text with
    "\n" line ends, and the entry script's marshalled code object ("main",
    for the children multiprocessing starts). Readers that know only the
    index never look past it.

See docs/pyz-format.md.
"""

import importlib.util
import marshal
import struct
import types
from typing import Any, Dict, Iterable, Mapping, Optional, Tuple, Union

from quenza import QuenzaError

PYZ_MAGIC = b"QPYZ"
HEADER_FORMAT = ">4s4sII"
HEADER_SIZE = struct.calcsize(HEADER_FORMAT)
EXTENSION_MAGIC = b"QEXT"
EXTENSION_HEADER = struct.Struct(">4sI")
# The name under which the entry script's source is kept.
MAIN_NAME = "__main__"

# A module's code: a code object or its marshalled bytes.
Code = Union[types.CodeType, bytes]
# {module name: (is_package, offset, length)}
Index = Dict[str, Tuple[bool, int, int]]


def build_pyz(modules: Iterable[Tuple[str, bool, Code]],
              sources: Optional[Mapping[str, str]] = None,
              main: Optional[Code] = None) -> bytes:
    """PYZ bytes for ``modules``, an iterable of (name, is_package,
    code object or its marshalled bytes), in the order given; ``sources``
    maps module names (and MAIN_NAME for the script) to source text,
    ``main`` is the script's code object (or its bytes)."""
    parts = []
    index: Index = {}
    position = HEADER_SIZE

    def add(data: bytes) -> Tuple[int, int]:
        nonlocal position
        parts.append(data)
        position += len(data)
        return (position - len(data), len(data))

    for name, is_package, code in modules:
        if name in index:
            raise QuenzaError("module %s given twice for the PYZ" % name)
        index[name] = (bool(is_package),) + add(_marshalled(code))
    extension: Dict[str, Any] = {}
    if sources:
        extension["source"] = {name: add(text.encode("utf-8"))
                               for name, text in sorted(sources.items())}
    if main is not None:
        extension["main"] = add(_marshalled(main))
    index_bytes = marshal.dumps(index)
    header = struct.pack(HEADER_FORMAT, PYZ_MAGIC, importlib.util.MAGIC_NUMBER,
                         position, len(index_bytes))
    tail = b""
    if extension:
        table = marshal.dumps(extension)
        tail = EXTENSION_HEADER.pack(EXTENSION_MAGIC, len(table)) + table
    return header + b"".join(parts) + index_bytes + tail


def _marshalled(code: Code) -> bytes:
    return code if isinstance(code, bytes) else marshal.dumps(code)


def read_pyz_extension(data: bytes) -> Dict[str, Any]:
    """The extension table of PYZ bytes ({} when there is none)."""
    _, _, index_offset, index_length = struct.unpack_from(HEADER_FORMAT, data)
    start = index_offset + index_length
    if len(data) < start + EXTENSION_HEADER.size:
        return {}
    magic, length = EXTENSION_HEADER.unpack_from(data, start)
    if magic != EXTENSION_MAGIC:
        return {}
    start += EXTENSION_HEADER.size
    try:
        table = marshal.loads(data[start:start + length])
    except (ValueError, EOFError, TypeError) as e:
        raise QuenzaError("PYZ extension does not unmarshal: %s" % e)
    if not isinstance(table, dict):
        raise QuenzaError("PYZ extension is not a table")
    return table


def read_pyz_index(data: bytes, same_python: bool = True) -> Index:
    """The index of PYZ bytes: {name: (is_package, offset, length)}.
    Raises QuenzaError for bytes that are not a PYZ, or, with
    ``same_python``, not one of this interpreter's bytecode version (the
    index itself reads under any version)."""
    if len(data) < HEADER_SIZE:
        raise QuenzaError("PYZ shorter than its header")
    magic, python_magic, index_offset, index_length = struct.unpack_from(
        HEADER_FORMAT, data)
    if magic != PYZ_MAGIC:
        raise QuenzaError("not a PYZ (magic %r)" % magic)
    if same_python and python_magic != importlib.util.MAGIC_NUMBER:
        raise QuenzaError("PYZ built for another Python version")
    if index_offset + index_length > len(data):
        raise QuenzaError("PYZ index lies outside the data")
    try:
        index = marshal.loads(data[index_offset:index_offset + index_length])
    except (ValueError, EOFError, TypeError) as e:
        raise QuenzaError("PYZ index does not unmarshal: %s" % e)
    if not isinstance(index, dict) or not all(
            isinstance(entry, tuple) and len(entry) == 3
            for entry in index.values()):
        raise QuenzaError("PYZ index is not a table of modules")
    return index


def read_pyz_member(data: bytes, index: Mapping[str, Tuple[bool, int, int]],
                    name: str) -> types.CodeType:
    """The code object of one module of PYZ bytes."""
    _, offset, length = index[name]
    return marshal.loads(data[offset:offset + length])
