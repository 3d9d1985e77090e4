# Runs first inside the packaged application, before anything from the
# application's PYZ archives can be imported, so it may only use what the
# interpreter has without a search path: builtins, sys, marshal, _io, _imp,
# posix and the frozen importlib. It teaches the import system the PYZ path
# items that the bootloader appends to sys.path ("ARCHIVE?OFFSET") and the
# package directories under sys._ZEBPASS that the PYZ modules claim as
# __path__.
# The PYZ layout is described in docs/pyz-format.md.

import sys
import marshal
import _imp
import _io
import posix as _posix
import _frozen_importlib as _bootstrap
import _frozen_importlib_external as _external

_HOME = sys._ZEBPASS.rstrip("/")
_PYZ_MAGIC = b"QPYZ"
_EXTENSION_MAGIC = b"QEXT"
_MAIN_NAME = "__main__"
_archives = []


class _PyzArchive:
    """The index of one PYZ and the place of its data. The archive stays
    open for the life of the process: each module is then one pread, with
    no file position shared with anyone (a forked child reads the same
    descriptor safely)."""

    def __init__(self, path, offset):
        self.path = path
        self.offset = offset
        try:
            self.fd = _open_archive(path)
        except OSError as e:
            raise ImportError("cannot read PYZ archive %s: %s" % (path, e),
                              path=path)
        try:
            self.modules, self.extension = self._read_index()
        except BaseException:
            _posix.close(self.fd)
            raise
        self.packages = set(name for name, entry in self.modules.items()
                            if entry[0])
        # Every package that has modules here, whether or not it is here
        # itself: a package whose __init__ is an extension module on disk
        # keeps its pure-Python modules in the PYZ.
        self.parents = set()
        for name in self.modules:
            parts = name.split(".")
            for end in range(1, len(parts)):
                self.parents.add(".".join(parts[:end]))

    def _read_index(self):
        """The index and the extension table after it ({} when none)."""
        path, offset = self.path, self.offset
        try:
            header = _read_at(self.fd, 16, offset)
            if header[:4] != _PYZ_MAGIC:
                raise ImportError("no PYZ archive at %s" % path, path=path)
            if header[4:8] != _external.MAGIC_NUMBER:
                raise ImportError("PYZ archive %s was built for another "
                                  "Python version" % path, path=path)
            index_offset = int.from_bytes(header[8:12], "big")
            index_length = int.from_bytes(header[12:16], "big")
            end = offset + index_offset + index_length
            modules = marshal.loads(_read_at(self.fd, index_length,
                                             end - index_length))
            return modules, self._read_extension(end)
        except (OSError, EOFError, ValueError, TypeError) as e:
            # Raised as ImportError so that the import system goes on with
            # the other path items.
            raise ImportError("cannot read PYZ archive %s: %s" % (path, e),
                              path=path)

    def _read_extension(self, position):
        """The table after the index (sources, the script's code), or {}."""
        head = _posix.pread(self.fd, 8, position)
        if len(head) != 8 or head[:4] != _EXTENSION_MAGIC:
            return {}
        table = marshal.loads(_read_at(
            self.fd, int.from_bytes(head[4:], "big"), position + 8))
        return table if isinstance(table, dict) else {}

    def _member(self, member_offset, length):
        try:
            return _read_at(self.fd, length, self.offset + member_offset)
        except OSError:
            # The descriptor was closed behind our back (a daemon closing
            # every descriptor): open the archive again once.
            self.fd = _open_archive(self.path)
            return _read_at(self.fd, length, self.offset + member_offset)

    def code(self, name):
        _, member_offset, length = self.modules[name]
        try:
            return marshal.loads(self._member(member_offset, length))
        except (EOFError, ValueError, TypeError):
            # The descriptor's number may now be another file's: open the
            # archive again once.
            self.fd = _open_archive(self.path)
            return marshal.loads(self._member(member_offset, length))

    def has_source(self, name):
        return name in self.extension.get("source", {})

    def source(self, name):
        """The module's source text, or None when it was packed without."""
        place = self.extension.get("source", {}).get(name)
        if place is None:
            return None
        return self._member(*place).decode("utf-8")

    def main_code(self):
        place = self.extension.get("main")
        return None if place is None else marshal.loads(self._member(*place))


def _open_archive(path):
    return _posix.open(path, _posix.O_RDONLY | _posix.O_CLOEXEC)


def _read_at(fd, length, offset):
    data = _posix.pread(fd, length, offset)
    if len(data) != length:
        raise EOFError("PYZ archive ends inside a member")
    return data


class PyzLoader:
    """Loads one module of a PYZ archive: the member ``entry``, as the
    module ``name`` (the two differ for a module found through a package
    whose __path__ points into another package's directory, as a finder
    that serves one package under another name makes it)."""

    def __init__(self, archive, name, entry=None):
        self.archive = archive
        self.name = name
        self.entry = name if entry is None else entry

    def _entry(self, fullname):
        return self.entry if fullname == self.name else fullname

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        fullname = module.__name__
        code = self.get_code(fullname)
        filename = self.get_filename(fullname)
        # As CPython's own loaders do: the code's file names become the
        # module's __file__ (the archive stores names relative to the run
        # directory), so that warnings' skip_file_prefixes, tracebacks and
        # linecache agree with __file__.
        _imp._fix_co_filename(code, filename)
        if self.archive.has_source(self._entry(fullname)):
            _lines_on_demand(filename, self, fullname)
        exec(code, module.__dict__)
        if fullname.rpartition(".")[2] == "pkg_resources":
            _register_provider(module)
        elif fullname == "linecache":
            _lines_on_demand(None, None, None)

    def get_code(self, fullname):
        return self.archive.code(self._entry(fullname))

    def get_source(self, fullname):
        return self.archive.source(self._entry(fullname))

    def is_package(self, fullname):
        return self.archive.modules[self._entry(fullname)][0]

    def get_filename(self, fullname):
        return _module_file(self._entry(fullname), self.is_package(fullname))

    def get_data(self, path):
        # Package data lies on disk under sys._ZEBPASS in both layouts.
        with _io.open(path, "rb") as f:
            return f.read()

    def get_resource_reader(self, fullname):
        entry = self._entry(fullname)
        if not self.archive.modules[entry][0]:
            entry = entry.rpartition(".")[0]
        return ResourceReader(_HOME + "/" + entry.replace(".", "/"))


# (file name, loader, module name) of modules whose source linecache is to
# serve, kept until linecache is imported.
_pending_lines = []


def _lines_on_demand(filename, loader, fullname):
    """Gives linecache a lazy entry for the module's file, so that
    linecache.getline(module.__file__, n) finds the source without the
    module's globals, as it does for a file on disk; called with None once
    linecache is imported, to hand over what was noted before."""
    if filename is not None:
        _pending_lines.append((filename, loader, fullname))
    linecache = sys.modules.get("linecache")
    cache = getattr(linecache, "cache", None)
    if not isinstance(cache, dict):
        return
    while _pending_lines:
        name, source_of, module_name = _pending_lines.pop()
        cache.setdefault(name, (_SourceLines(source_of, module_name),))


class _SourceLines:
    """linecache's lazy loader entry: a call returns the source text."""

    def __init__(self, loader, fullname):
        self.loader = loader
        self.fullname = fullname

    def __call__(self):
        return self.loader.get_source(self.fullname)


class ResourceReader:
    """importlib.resources' view of a package's directory under
    sys._ZEBPASS, where the package's data files lie. files() is that
    directory as a pathlib.Path, so traversal, as_file() and str() give
    real paths; it lists the data files and subdirectories on disk, not
    the modules, which are in the PYZ."""

    def __init__(self, directory):
        self.directory = directory

    def files(self):
        import pathlib  # from the PYZ, by the time anyone asks
        return pathlib.Path(self.directory)

    def open_resource(self, resource):
        path = self.directory + "/" + resource
        try:
            return _io.open(path, "rb")
        except FileNotFoundError:
            if resource in (_archive_listing(self.directory) or ()):
                raise _not_on_disk(path)
            raise

    def resource_path(self, resource):
        path = self.directory + "/" + resource
        if _external._path_isfile(path):
            return path
        raise FileNotFoundError(path)

    def is_resource(self, name):
        return _external._path_isfile(self.directory + "/" + name)

    def contents(self):
        import os
        try:
            return iter(os.listdir(self.directory))
        except OSError:
            return iter(())


def _archive_listing(path):
    """The names pkg_resources lists for a package directory under
    sys._ZEBPASS from the PYZ: "NAME.py" for each module (and
    "__init__.py"), "NAME" for each subpackage, as in the unpacked
    directory; None when no PYZ holds modules of that directory."""
    if not path.startswith(_HOME + "/"):
        return None
    package = path[len(_HOME) + 1:].strip("/").replace("/", ".")
    names = None
    for archive in _archives:
        if package not in archive.packages and \
                package not in archive.parents:
            continue
        names = set() if names is None else names
        if package in archive.packages:
            names.add("__init__.py")
        start = package + "."
        for name, entry in archive.modules.items():
            tail = name[len(start):]
            if name.startswith(start) and "." not in tail:
                names.add(tail if entry[0] else tail + ".py")
    return names


def _not_on_disk(path):
    """The error for a module file of the PYZ read as a file."""
    directory, _, leaf = path.rpartition("/")
    package = directory[len(_HOME) + 1:].replace("/", ".")
    return FileNotFoundError(
        "%s: %s is a module of the package %s, which lies in the "
        "application's archive, not on disk; build with --on-disk %s to "
        "ship the package as files" % (path, leaf, package, package))


def _register_provider(module):
    """Registers pkg_resources' provider for PyzLoader modules in the
    pkg_resources module just imported (or a vendored copy)."""
    register = getattr(module, "register_loader_type", None)
    base = getattr(module, "DefaultProvider", None)
    if register is None or base is None:
        return

    class PyzProvider(base):
        """Answers from the package's files on disk (its data, unpacked
        at the package's place) and from the PYZ's list of modules."""

        def _has(self, path):
            return base._has(self, path) or self._in_archive(path)

        def _isdir(self, path):
            return base._isdir(self, path) or \
                _archive_listing(path) is not None

        def _listdir(self, path):
            names = _archive_listing(path)
            if names is None or base._isdir(self, path):
                names = set(base._listdir(self, path)) | (names or set())
            return sorted(names)

        def _in_archive(self, path):
            directory, _, leaf = path.rstrip("/").rpartition("/")
            names = _archive_listing(directory)
            return names is not None and leaf in names

        def _get(self, path):
            try:
                return base._get(self, path)
            except FileNotFoundError:
                if self._in_archive(path):
                    raise _not_on_disk(path)
                raise

        def get_resource_stream(self, manager, resource_name):
            path = self._fn(self.module_path, resource_name)
            if self._in_archive(path) and not base._has(self, path):
                raise _not_on_disk(path)
            return base.get_resource_stream(self, manager, resource_name)

    register(PyzLoader, PyzProvider)


def _module_file(fullname, is_package):
    relative = fullname.replace(".", "/")
    if is_package:
        return _HOME + "/" + relative + "/__init__.py"
    return _HOME + "/" + relative + ".py"


class PyzFinder:
    """Path entry finder for one sys.path item or package directory:
    ``package`` is "" for a top-level PYZ item, else the dotted name of the
    package whose directory (``directory``, under sys._ZEBPASS) this finder
    stands for. A submodule is found by its place, as the file system's
    finder does: a package whose __path__ is this directory may have
    another name (a finder serving one package under another name)."""

    def __init__(self, archives, package, directory=None):
        self.archives = archives
        self.package = package
        self.directory = directory or \
            _HOME + "/" + package.replace(".", "/")
        self.files = None

    def find_spec(self, fullname, target=None):
        parent, _, tail = fullname.rpartition(".")
        if not self.package and parent:
            return None
        entry_name = self.package + "." + tail if self.package else tail
        for archive in self.archives:
            entry = archive.modules.get(entry_name)
            if entry is None:
                continue
            is_package = entry[0]
            spec = _bootstrap.ModuleSpec(
                fullname, PyzLoader(archive, fullname, entry_name),
                origin=_module_file(entry_name, is_package),
                is_package=is_package)
            spec.has_location = True
            if is_package:
                spec.submodule_search_locations = [
                    _HOME + "/" + entry_name.replace(".", "/")]
            return spec
        if self.package:
            # What lies on disk in the directory: extension modules,
            # packages whose __init__ is one, and the .pyc files of
            # packages shipped on disk.
            if self.files is None:
                self.files = _external.FileFinder(
                    self.directory,
                    *_external._get_supported_file_loaders())
            return self.files.find_spec(fullname, target)
        return None

    def invalidate_caches(self):
        if self.files is not None:
            self.files.invalidate_caches()

    def iter_modules(self, prefix=""):
        """(name, is_package) of the modules directly in this path entry,
        as pkgutil.iter_modules wants them: those of the PYZ, and the
        extension modules and modules (.py, .pyc) on disk in a package's
        directory."""
        start = self.package + "." if self.package else ""
        seen = set()
        found = []
        for archive in self.archives:
            for name, entry in archive.modules.items():
                tail = name[len(start):]
                if name.startswith(start) and "." not in tail \
                        and tail not in seen:
                    seen.add(tail)
                    found.append((tail, entry[0]))
        if self.package:
            for tail, is_package in _modules_on_disk(self.directory):
                if tail not in seen:
                    seen.add(tail)
                    found.append((tail, is_package))
        for tail, is_package in sorted(found):
            yield prefix + tail, is_package


def _modules_on_disk(directory):
    """(name, is_package) of the extension modules and module files in a
    directory on disk, packages whose __init__ is one included."""
    try:
        entries = _posix.listdir(directory)
    except OSError:
        return []
    suffixes = _imp.extension_suffixes() + [".py", ".pyc"]
    found = []
    for entry in entries:
        for suffix in suffixes:
            stem = entry[:-len(suffix)]
            if entry.endswith(suffix) and stem.isidentifier():
                if stem != "__init__":
                    found.append((stem, False))
                break
        else:
            if entry.isidentifier() and any(
                    _external._path_isfile(
                        directory + "/" + entry + "/__init__" + suffix)
                    for suffix in suffixes):
                found.append((entry, True))
    return found


def pyz_path_hook(path):
    """sys.path_hooks entry: a finder for "ARCHIVE?OFFSET" items and for the
    directories of packages that a PYZ holds, or holds modules of."""
    archive_path, mark, offset = path.rpartition("?")
    if mark and offset.isdigit():
        archive = _PyzArchive(archive_path, int(offset))
        _archives.append(archive)
        return PyzFinder([archive], "")
    if path.startswith(_HOME + "/"):
        package = path[len(_HOME) + 1:].strip("/").replace("/", ".")
        holders = [a for a in _archives
                   if package in a.packages or package in a.parents]
        if holders:
            return PyzFinder(holders, package, path.rstrip("/"))
    raise ImportError("not a PYZ path", path=path)


class MainLoader:
    """__main__'s loader: serves the entry script's source to linecache,
    warnings and inspect, as the source file loader does for a script run
    by python."""

    def get_source(self, fullname):
        for archive in _archives:
            text = archive.source(_MAIN_NAME)
            if text is not None:
                return text
        return None


def _main_code():
    for archive in _archives:
        code = archive.main_code()
        if code is not None:
            return code
    return None


# The command lines with which multiprocessing re-runs sys.executable: its
# spawned workers ("--multiprocessing-fork NAME=VALUE..."), and "-c" with
# one call to the function that starts a spawned worker, the resource
# tracker or the fork server, after the interpreter flags of the parent. Any
# other command line belongs to the application, "-c" included.
_CHILD_ENTRIES = {
    "multiprocessing.spawn": "spawn_main",
    "multiprocessing.resource_tracker": "main",
    "multiprocessing.forkserver": "main",
}
_FLAG_LETTERS = set("bBdEIOPqsSuvR")


def _fork_arguments(args):
    """spawn_main's keyword arguments from "NAME=VALUE" words, or None."""
    kwds = {}
    for arg in args:
        name, equals, value = arg.partition("=")
        if not equals or not name.isidentifier() or \
                not (value.isdigit() or value == "None"):
            return None
        kwds[name] = None if value == "None" else int(value)
    return kwds


def _is_literal(node):
    import _ast
    if isinstance(node, _ast.Constant):
        return True
    if isinstance(node, (_ast.List, _ast.Tuple, _ast.Set)):
        return all(_is_literal(n) for n in node.elts)
    if isinstance(node, _ast.Dict):
        return all(k is not None and _is_literal(k) for k in node.keys) and \
            all(_is_literal(v) for v in node.values)
    return False


def _is_sys_argv_tail(node):
    """True for the expression sys.argv[1:]."""
    import _ast
    return isinstance(node, _ast.Subscript) and \
        isinstance(node.value, _ast.Attribute) and node.value.attr == "argv" \
        and isinstance(node.value.value, _ast.Name) and \
        node.value.value.id == "sys" and isinstance(node.slice, _ast.Slice) \
        and isinstance(node.slice.lower, _ast.Constant) and \
        node.slice.lower.value == 1 and node.slice.upper is None and \
        node.slice.step is None


def _is_child_code(code):
    """True when ``code`` is "from multiprocessing.X import F; F(...)" for
    one of multiprocessing's child entries, called with literals only; the
    forkserver's line of newer releases also starts with "import sys" and
    passes sys_argv=sys.argv[1:] (the words after the code)."""
    import _ast
    try:
        tree = compile(code, "<string>", "exec", _ast.PyCF_ONLY_AST,
                       dont_inherit=True)
    except (SyntaxError, ValueError):
        return False
    body = tree.body
    imports_sys = len(body) == 3 and isinstance(body[0], _ast.Import) and \
        [(a.name, a.asname) for a in body[0].names] == [("sys", None)]
    if imports_sys:
        body = body[1:]
    if len(body) != 2:
        return False
    imported, called = body
    if not (isinstance(imported, _ast.ImportFrom) and imported.level == 0 and
            imported.module in _CHILD_ENTRIES and len(imported.names) == 1):
        return False
    function = _CHILD_ENTRIES[imported.module]
    alias = imported.names[0]
    if alias.name != function or alias.asname is not None:
        return False
    call = called.value if isinstance(called, _ast.Expr) else None
    return isinstance(call, _ast.Call) and \
        isinstance(call.func, _ast.Name) and call.func.id == function and \
        all(_is_literal(a) for a in call.args) and \
        all(_is_literal(k.value) or
            (imports_sys and k.arg == "sys_argv" and
             _is_sys_argv_tail(k.value)) for k in call.keywords)


def _code_after_flags(args):
    """(code, the words after it) when ``args`` are interpreter flags, "-c"
    and code; else None."""
    position = 0
    while position < len(args):
        arg = args[position]
        if arg == "-c" and position + 1 < len(args):
            return args[position + 1], args[position + 2:]
        if arg in ("-X", "-W"):
            position += 2
        elif arg.startswith(("-X", "-W")) or \
                (arg[:1] == "-" and len(arg) > 1 and
                 set(arg[1:]) <= _FLAG_LETTERS):
            position += 1
        else:
            return None
    return None


def child_command(argv):
    """What multiprocessing asked this process to run, from its argument
    words (sys.argv): ("fork", spawn_main's keyword arguments) or ("code",
    the code, the words after it); None for the application's own command
    lines."""
    args = argv[1:]
    if args[:1] == ["--multiprocessing-fork"]:
        kwds = _fork_arguments(args[1:])
        return None if kwds is None else ("fork", kwds)
    found = _code_after_flags(args)
    if found is None or not _is_child_code(found[0]):
        return None
    return ("code",) + found


def _run_packed_main(main_path, original):
    """multiprocessing.spawn's _fixup_main_from_path for the packed script,
    which is not on disk: a child re-runs the script's code as __mp_main__
    so that what the parent pickled by reference to __main__ is found."""
    code = _main_code()
    main_file = main_path.replace("\\", "/").rpartition("/")[2]
    if code is None or main_file != code.co_filename:
        return original(main_path)
    from multiprocessing import spawn
    current = sys.modules["__main__"]
    if getattr(current, "__file__", None) == main_path:
        return None
    spawn.old_main_modules.append(current)
    module = type(sys)("__mp_main__")
    module.__file__ = main_path
    module.__loader__ = MainLoader()
    module.__builtins__ = __builtins__
    sys.modules["__main__"] = sys.modules["__mp_main__"] = module
    exec(code, module.__dict__)
    return None


# Set by this application's multiprocessing, and only for the processes it
# starts (see _mark_starts): "PID:NONCE", PID the starting process's. A
# multiprocessing command line is taken only with it: whoever controls only
# the argv of a packed program, or a program the application starts itself,
# cannot make it run their pickle or their code.
_MP_MARKER = "_QNZ_MP_PARENT"


def _take_marker():
    """Whether this process was started by this application's
    multiprocessing: the marker is in the environment of exactly those
    starts (_mark_starts sets it around each and takes it away after), and
    every packed process removes it at once, so nothing else inherits it.
    Its pid is not held against this process's parent: the process that
    started a resource tracker may have ended by the time the tracker (or a
    one-file tracker's child, after unpacking) gets here."""
    if _MP_MARKER.encode() not in _posix.environ:
        return False
    import os
    value = os.environ.pop(_MP_MARKER, "")
    pid, _, nonce = value.partition(":")
    return pid.isdigit() and len(nonce) == 16 and \
        all(c in "0123456789abcdef" for c in nonce)


def _mark_starts(util):
    """Wraps multiprocessing.util.spawnv_passfds, through which spawn
    workers, the resource tracker and the fork server are started, so that
    the marker is in the environment of those starts only."""
    spawn = util.spawnv_passfds

    def spawnv_passfds(path, args, passfds):
        import os
        os.environ[_MP_MARKER] = "%d:%s" % (os.getpid(), os.urandom(8).hex())
        try:
            return spawn(path, args, passfds)
        finally:
            os.environ.pop(_MP_MARKER, None)

    util.spawnv_passfds = spawnv_passfds


class _MarkOnImport:
    """Finds nothing itself: when multiprocessing.util is imported, lets its
    loader run it and then marks the starts it makes (_mark_starts), so that
    an application that never imports multiprocessing pays nothing."""

    def find_spec(self, fullname, path=None, target=None):
        if fullname != "multiprocessing.util":
            return None
        sys.meta_path.remove(self)
        spec = _bootstrap._find_spec(fullname, path, target)
        if spec is None or spec.loader is None:
            return spec
        run = spec.loader.exec_module

        def exec_module(module):
            run(module)
            _mark_starts(module)

        spec.loader.exec_module = exec_module
        return spec


def run_child_command():
    """Runs what multiprocessing started this process for, and ends the
    process; returns at once for the application's own command lines.
    Called from a script entry of its own just before the application's
    script, once the PYZ is on sys.path."""
    from_own_multiprocessing = _take_marker()
    if "multiprocessing.util" in sys.modules:
        _mark_starts(sys.modules["multiprocessing.util"])
    else:
        sys.meta_path.insert(0, _MarkOnImport())
    command = child_command(sys.argv) if from_own_multiprocessing else None
    if command is None:
        return
    from multiprocessing import spawn
    original = spawn._fixup_main_from_path
    spawn._fixup_main_from_path = \
        lambda path: _run_packed_main(path, original)
    main = sys.modules["__main__"]
    if command[0] == "fork":
        try:
            spawn.spawn_main(**command[1])
        except (OSError, EOFError, TypeError) as e:
            sys.stderr.write("multiprocessing started this process with %s, "
                             "which it cannot read: %s\n"
                             % (" ".join(sys.argv[1:]), e))
            sys.exit(1)
    else:
        _, code, rest = command
        # As python -c sets them.
        sys.argv[:] = ["-c"] + rest
        main.__dict__.pop("__file__", None)
        exec(compile(code, "<string>", "exec", dont_inherit=True),
             main.__dict__)
    sys.exit(0)


sys.path_hooks.insert(0, pyz_path_hook)
sys.modules["__main__"].__loader__ = MainLoader()
sys.frozen = True
