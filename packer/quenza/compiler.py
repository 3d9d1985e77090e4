"""Compiling Python for the archive: the application's modules, the
bootstrap module the bootloader runs first, and base_library.zip, what
interpreter start-up imports before the bootstrap can import from the PYZ."""

import importlib.util
import io
import marshal
import os
import zipfile

from . import QuenzaError, collect

BOOTSTRAP_NAME = "qnz_bootstrap"


def compile_module(module, optimize=0):
    """The code object of a collected module, named by its run-directory
    file name so that tracebacks show the application's own files."""
    try:
        with open(module.source, "rb") as f:
            source = f.read()
    except OSError as e:
        raise QuenzaError("cannot read %s: %s" % (module.source, e.strerror))
    try:
        return compile(source, module.filename, "exec", dont_inherit=True,
                       optimize=optimize)
    except (SyntaxError, ValueError) as e:
        raise QuenzaError("cannot compile %s: %s" % (module.source, e))


def bootstrap_code():
    path = os.path.join(os.path.dirname(__file__), BOOTSTRAP_NAME + ".py")
    with open(path, "rb") as f:
        return compile(f.read(), BOOTSTRAP_NAME + ".py", "exec",
                       dont_inherit=True)


def _pyc(code, source=None):
    """A timestamp .pyc with time and size 0 when there is no source to
    check it against; beside its source, an unchecked hash-based one, which
    zipimport takes without comparing it with the source's time stamp."""
    if source is None:
        header = bytes(12)
    else:
        header = (1).to_bytes(4, "little") + importlib.util.source_hash(source)
    return importlib.util.MAGIC_NUMBER + header + marshal.dumps(code)


def build_base_library(optimize=0, with_source=False):
    """base_library.zip and the names of its modules: what start-up imports,
    stored, and the rest of the encodings package, deflated (zipimport
    inflates with the zlib extension module from lib-dynload). With
    ``with_source`` the .py files join them, deflated, for zipimport's
    get_source."""
    startup = collect.startup_modules()
    names = startup + [n for n in collect.encodings_modules()
                       if n not in startup]
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as zf:
        for name in names:
            module = collect.find_source(name)
            info = zipfile.ZipInfo(module.filename[:-3] + ".pyc",
                                   (1980, 1, 1, 0, 0, 0))
            if name not in startup:
                info.compress_type = zipfile.ZIP_DEFLATED
            source = None
            if with_source:
                with open(module.source, "rb") as f:
                    source = f.read()
                source_info = zipfile.ZipInfo(module.filename,
                                              (1980, 1, 1, 0, 0, 0))
                source_info.compress_type = zipfile.ZIP_DEFLATED
                zf.writestr(source_info, source)
            zf.writestr(info, _pyc(compile_module(module, optimize), source))
    return buffer.getvalue(), set(names)
