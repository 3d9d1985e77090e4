"""Compiling Python for the archive: the application's modules and the
bootstrap module the bootloader runs first."""

import importlib.util
import marshal
import multiprocessing
import os
import sys
import types
from typing import List, Optional, Sequence, Tuple, cast

from quenza import RUNTIME_DIR, QuenzaError
from quenza.base import cache
from quenza.base.source_file import syntax_error_text
from quenza.collection.collect import PythonModule
from quenza.format import names

# (cache key, source, module, optimize) of one module to compile.
Work = Tuple[str, bytes, PythonModule, int]


def compile_module(module: PythonModule, optimize: int = 0
                   ) -> types.CodeType:
    """The code object of a collected module, named by its run-directory
    file name so that tracebacks show the application's own files."""
    return marshal.loads(compile_modules([module], optimize)[0])


def compile_modules(modules: Sequence[PythonModule], optimize: int = 0,
                    jobs: Optional[int] = None) -> List[bytes]:
    """The marshalled code of each of ``modules``, in their order: from the
    build cache, else from the interpreter's own __pycache__ when its .pyc
    matches the source, else compiled (in parallel processes when there is
    much to do: compile() holds the GIL, and a first build reads and
    renames a few hundred .pyc files)."""
    store = cache.BuildCache("code")
    tag = _code_tag()
    results: List[Optional[bytes]] = []
    todo: List[Tuple[int, Work]] = []
    for number, module in enumerate(modules):
        source = _read_source(module)
        key = cache.digest(tag, source, module.filename, str(optimize))
        data = store.get(key)
        if data is None:
            todo.append((number, (key, source, module, optimize)))
        results.append(data)
    done = _compile_all([work for _, work in todo], jobs)
    for (number, _), data in zip(todo, done):
        results[number] = data
    return cast(List[bytes], results)  # each None is filled by now


# Below this many modules to compile, starting worker processes costs
# more than it saves.
PARALLEL_THRESHOLD = 24
# Each worker is a fork of this process: past a few, the forks cost more
# than the work they share.
MOST_WORKERS = 8


def _compile_all(work: List[Work], jobs: Optional[int] = None
                 ) -> List[bytes]:
    jobs = jobs or os.cpu_count() or 1
    if jobs < 2 or len(work) < PARALLEL_THRESHOLD:
        return [_compile_to_bytes(item) for item in work]
    # marshal marks an object as shared by its reference count, which depends
    # on what the compiling process did before. Fixed slices, each compiled
    # in a fresh fork of this process, keep the bytes the same from build to
    # build whatever the timing of the workers.
    workers = min(jobs, MOST_WORKERS,
                  len(work) // (PARALLEL_THRESHOLD // 2) or 1)
    size = -(-len(work) // workers)
    slices = [work[start:start + size] for start in range(0, len(work), size)]
    context = multiprocessing.get_context("fork")
    with context.Pool(workers, maxtasksperchild=1) as pool:
        done = pool.map(_compile_slice, slices, chunksize=1)
    return [data for part in done for data in part]


def _compile_slice(items: List[Work]) -> List[bytes]:
    return [_compile_to_bytes(item) for item in items]


def _compile_to_bytes(item: Work) -> bytes:
    """The marshalled code of one module, from its matching .pyc or
    compiled, stored in the build cache from whichever process made it."""
    key, source, module, optimize = item
    code = _matching_pyc(module, source, optimize)
    if code is None:
        try:
            code = compile(source, module.filename, "exec",
                           dont_inherit=True, optimize=optimize)
        except SyntaxError as e:
            raise QuenzaError(syntax_error_text(module.source, e))
        except ValueError as e:
            raise QuenzaError("cannot compile %s: %s" % (module.source, e))
    data = marshal.dumps(code)
    cache.BuildCache("code").put(key, data)
    return data


def _read_source(module: PythonModule) -> bytes:
    try:
        with open(module.source, "rb") as f:
            return f.read()
    except OSError as e:
        raise QuenzaError("cannot read %s: %s" % (module.source, e.strerror))


def _code_tag() -> str:
    return cache.digest(cache.interpreter_tag(), cache.packer_tag(
        sys.modules[__name__]))


def _matching_pyc(module: PythonModule, source: bytes, optimize: int
                  ) -> Optional[types.CodeType]:
    """The code of the interpreter's own .pyc of ``module`` when the .pyc
    was compiled from exactly ``source`` (its header's size and mtime, or
    its hash, agree), renamed to the module's run-directory file name;
    else None."""
    if module.source == os.devnull:
        return None
    try:
        path = importlib.util.cache_from_source(
            module.source, optimization=optimize or "")
        with open(path, "rb") as f:
            data = f.read()
        stat = os.stat(module.source)
    except (OSError, ValueError, NotImplementedError):
        return None
    if len(data) < 16 or data[:4] != importlib.util.MAGIC_NUMBER:
        return None
    flags = int.from_bytes(data[4:8], "little")
    if flags & 1:
        if data[8:16] != importlib.util.source_hash(source):
            return None
    elif flags != 0 or \
            int.from_bytes(data[8:12], "little") != \
            int(stat.st_mtime) & 0xFFFFFFFF or \
            int.from_bytes(data[12:16], "little") != \
            len(source) & 0xFFFFFFFF or stat.st_size != len(source):
        return None
    try:
        code = marshal.loads(data[16:])
    except (ValueError, EOFError, TypeError):
        return None
    if not isinstance(code, types.CodeType):
        return None
    return _renamed(code, module.filename)


def _renamed(code: types.CodeType, filename: str) -> types.CodeType:
    """``code`` with ``filename`` as the file name of it and of every code
    object nested in it."""
    consts = tuple(_renamed(c, filename) if isinstance(c, types.CodeType)
                   else c for c in code.co_consts)
    return code.replace(co_filename=filename, co_consts=consts)


def bootstrap_code() -> types.CodeType:
    path = os.path.join(RUNTIME_DIR, names.BOOTSTRAP_NAME + ".py")
    with open(path, "rb") as f:
        return compile(f.read(), names.BOOTSTRAP_NAME + ".py", "exec",
                       dont_inherit=True)
