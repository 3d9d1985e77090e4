"""PYZ: our archive of compiled modules, read at run time straight from the
executable by the bootstrap importer (qnz_bootstrap.py).

Layout (all integers big-endian, offsets relative to the PYZ's first byte):

    0   4  b"QPYZ"
    4   4  the interpreter's bytecode magic (importlib.util.MAGIC_NUMBER)
    8   4  index_offset
    12  4  index_length
    16  .. member data: one marshalled code object per module, stored
    index_offset: marshal.dumps({module name: (is_package, offset, length)})

See docs/pyz-format.md.
"""

import importlib.util
import marshal
import struct

from . import QuenzaError

PYZ_MAGIC = b"QPYZ"
HEADER_FORMAT = ">4s4sII"
HEADER_SIZE = struct.calcsize(HEADER_FORMAT)


def build_pyz(modules):
    """PYZ bytes for ``modules``, an iterable of (name, is_package,
    code object or its marshalled bytes), in the order given."""
    parts = []
    index = {}
    position = HEADER_SIZE
    for name, is_package, code in modules:
        if name in index:
            raise QuenzaError("module %s given twice for the PYZ" % name)
        data = code if isinstance(code, bytes) else marshal.dumps(code)
        index[name] = (bool(is_package), position, len(data))
        parts.append(data)
        position += len(data)
    index_bytes = marshal.dumps(index)
    header = struct.pack(HEADER_FORMAT, PYZ_MAGIC, importlib.util.MAGIC_NUMBER,
                         position, len(index_bytes))
    return header + b"".join(parts) + index_bytes


def read_pyz_index(data, same_python=True):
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


def read_pyz_member(data, index, name):
    """The code object of one module of PYZ bytes."""
    _, offset, length = index[name]
    return marshal.loads(data[offset:offset + length])
