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
            self.modules = self._read_index()
        except BaseException:
            _posix.close(self.fd)
            raise
        self.packages = set(name for name, entry in self.modules.items()
                            if entry[0])

    def _read_index(self):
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
            return marshal.loads(
                _read_at(self.fd, index_length, offset + index_offset))
        except (OSError, EOFError, ValueError, TypeError) as e:
            # Raised as ImportError so that the import system goes on with
            # the other path items.
            raise ImportError("cannot read PYZ archive %s: %s" % (path, e),
                              path=path)

    def code(self, name):
        _, member_offset, length = self.modules[name]
        try:
            return marshal.loads(
                _read_at(self.fd, length, self.offset + member_offset))
        except (OSError, EOFError, ValueError, TypeError):
            # The descriptor was closed behind our back (a daemon closing
            # every descriptor) and its number may now be another file's:
            # open the archive again once.
            self.fd = _open_archive(self.path)
            return marshal.loads(
                _read_at(self.fd, length, self.offset + member_offset))


def _open_archive(path):
    return _posix.open(path, _posix.O_RDONLY | _posix.O_CLOEXEC)


def _read_at(fd, length, offset):
    data = _posix.pread(fd, length, offset)
    if len(data) != length:
        raise EOFError("PYZ archive ends inside a member")
    return data


class PyzLoader:
    """Loads one module of a PYZ archive."""

    def __init__(self, archive, name):
        self.archive = archive
        self.name = name

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        exec(self.get_code(module.__name__), module.__dict__)

    def get_code(self, fullname):
        return self.archive.code(fullname)

    def get_source(self, fullname):
        return None

    def is_package(self, fullname):
        return self.archive.modules[fullname][0]

    def get_filename(self, fullname):
        return _module_file(fullname, self.is_package(fullname))

    def get_data(self, path):
        # Package data lies on disk under sys._ZEBPASS in both layouts.
        with _io.open(path, "rb") as f:
            return f.read()

    def get_resource_reader(self, fullname):
        if not self.is_package(fullname):
            fullname = fullname.rpartition(".")[0]
        return ResourceReader(_HOME + "/" + fullname.replace(".", "/"))


class ResourceReader:
    """importlib.resources' view of a package's directory under
    sys._ZEBPASS, where the package's data files lie."""

    def __init__(self, directory):
        self.directory = directory

    def files(self):
        import pathlib  # from the PYZ, by the time anyone asks
        return pathlib.Path(self.directory)

    def open_resource(self, resource):
        return _io.open(self.directory + "/" + resource, "rb")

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


def _module_file(fullname, is_package):
    relative = fullname.replace(".", "/")
    if is_package:
        return _HOME + "/" + relative + "/__init__.py"
    return _HOME + "/" + relative + ".py"


class PyzFinder:
    """Path entry finder for one sys.path item or package directory:
    ``package`` is "" for a top-level PYZ item, else the dotted name of the
    package whose directory this finder stands for."""

    def __init__(self, archives, package):
        self.archives = archives
        self.package = package

    def find_spec(self, fullname, target=None):
        parent = fullname.rpartition(".")[0]
        if parent != self.package:
            return None
        for archive in self.archives:
            entry = archive.modules.get(fullname)
            if entry is None:
                continue
            is_package = entry[0]
            spec = _bootstrap.ModuleSpec(
                fullname, PyzLoader(archive, fullname),
                origin=_module_file(fullname, is_package),
                is_package=is_package)
            spec.has_location = True
            if is_package:
                spec.submodule_search_locations = [
                    _HOME + "/" + fullname.replace(".", "/")]
            return spec
        if self.package:
            return _extension_spec(fullname)
        return None

    def invalidate_caches(self):
        pass

    def iter_modules(self, prefix=""):
        """(name, is_package) of the modules directly in this path entry,
        as pkgutil.iter_modules wants them."""
        start = self.package + "." if self.package else ""
        seen = set()
        for archive in self.archives:
            for name, entry in sorted(archive.modules.items()):
                if name.startswith(start) and "." not in name[len(start):] \
                        and name not in seen:
                    seen.add(name)
                    yield prefix + name[len(start):], entry[0]


def _extension_spec(fullname):
    """An extension module unpacked into a package directory."""
    stem = _HOME + "/" + fullname.replace(".", "/")
    for suffix in _imp.extension_suffixes():
        path = stem + suffix
        if _external._path_isfile(path):
            loader = _external.ExtensionFileLoader(fullname, path)
            spec = _bootstrap.ModuleSpec(fullname, loader, origin=path)
            spec.has_location = True
            return spec
    return None


def pyz_path_hook(path):
    """sys.path_hooks entry: a finder for "ARCHIVE?OFFSET" items and for the
    directories of packages that a PYZ holds."""
    archive_path, mark, offset = path.rpartition("?")
    if mark and offset.isdigit():
        archive = _PyzArchive(archive_path, int(offset))
        _archives.append(archive)
        return PyzFinder([archive], "")
    if path.startswith(_HOME + "/"):
        package = path[len(_HOME) + 1:].strip("/").replace("/", ".")
        holders = [a for a in _archives if package in a.packages]
        if holders:
            return PyzFinder(holders, package)
    raise ImportError("not a PYZ path", path=path)


sys.path_hooks.insert(0, pyz_path_hook)
sys.frozen = True
