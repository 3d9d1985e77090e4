"""base_library.zip: what interpreter start-up imports before the bootstrap
module can import from the PYZ, compiled, with the rest of the encodings
package beside it."""

import importlib.machinery
import importlib.util
import io
import zipfile
from typing import Iterable, List, Optional, Sequence, Set, Tuple, cast

from quenza import QuenzaError
from quenza.collection import collect, startup
from quenza.compiled.compiler import compile_modules


def _source_hash(source: bytes) -> bytes:
    # Typeshed (mypy 1.0) says int; CPython returns the 8 bytes of the hash.
    return cast(bytes, importlib.util.source_hash(source))


def _pyc(data: bytes, source: Optional[bytes] = None) -> bytes:
    """A .pyc of marshalled code: timestamp-based with time and size 0 when
    there is no source to check it against; beside its source, an
    unchecked hash-based one, which zipimport takes without comparing it
    with the source's time stamp."""
    if source is None:
        header = bytes(12)
    else:
        header = (1).to_bytes(4, "little") + _source_hash(source)
    return importlib.util.MAGIC_NUMBER + header + data


def build_base_library(optimize: int = 0,
                       encodings: Optional[Iterable[str]] = None,
                       warnings: bool = True, with_source: bool = False,
                       python_options: Sequence[str] = ()
                       ) -> Tuple[bytes, Set[str]]:
    """base_library.zip and the names of its modules: what start-up
    imports, stored (with the modules that the -W filters of
    ``python_options`` need), and the other ``encodings`` modules (default:
    the whole package), deflated (zipimport inflates with the zlib
    extension module from lib-dynload). With ``with_source`` the .py files
    join them, deflated, for zipimport's get_source."""
    first: List[str] = startup.startup_modules(warnings=warnings)
    first += startup.warning_filter_modules(python_options)
    if encodings is None:
        encodings = startup.encodings_modules()
    names = first + [n for n in encodings if n not in first]
    modules = [find_source(name) for name in names]
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as zf:
        for module, data in zip(modules, compile_modules(modules, optimize)):
            info = zipfile.ZipInfo(module.filename[:-3] + ".pyc",
                                   (1980, 1, 1, 0, 0, 0))
            if module.name not in first:
                info.compress_type = zipfile.ZIP_DEFLATED
            source = None
            if with_source:
                with open(module.source, "rb") as f:
                    source = f.read()
                source_info = zipfile.ZipInfo(module.filename,
                                              (1980, 1, 1, 0, 0, 0))
                source_info.compress_type = zipfile.ZIP_DEFLATED
                zf.writestr(source_info, source)
            zf.writestr(info, _pyc(data, source))
    return buffer.getvalue(), set(names)


def find_source(name: str) -> collect.PythonModule:
    """The PythonModule for a module of the packer's interpreter, found on
    its search path."""
    parts = name.split(".")
    path: Optional[List[str]] = None
    spec = None
    for depth in range(len(parts)):
        spec = importlib.machinery.PathFinder.find_spec(
            ".".join(parts[:depth + 1]), path)
        if spec is None:
            raise QuenzaError("module %s not found" % name)
        path = spec.submodule_search_locations
    if spec is None or spec.origin is None or \
            not spec.origin.endswith(".py"):
        raise QuenzaError("module %s has no Python source" % name)
    is_package = spec.submodule_search_locations is not None
    return collect.PythonModule(name, is_package, spec.origin,
                                collect.relative_filename(name, is_package))
