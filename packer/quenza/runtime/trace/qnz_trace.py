"""The recorder of ``quenza trace``: it runs inside the traced interpreter,
with the application, and notes through an audit hook (sys.addaudithook)
what the application uses that reading its source may not show: the
modules it imports, the files it opens for reading and the directories it
lists, the libraries it loads with ctypes, and the places where it starts
the interpreter itself again.

The hook only records, in memory, and never raises: the application must
behave as it does untraced. What was recorded is sorted out and written
once, at exit (atexit; os._exit in a forked child), as one JSON file per
process in the directory that _QUENZA_TRACE_DIR names; ``quenza trace``
adds the files up. Children that start this interpreter again find the
recorder through PYTHONPATH (the sitecustomize beside this file).

Standard library only, and syntax every supported Python parses."""

import atexit
import json
import os
import sys
import threading

DIRECTORY_VARIABLE = "_QUENZA_TRACE_DIR"
ROOT_VARIABLE = "_QUENZA_TRACE_ROOT"
PYTHON_VARIABLE = "_QUENZA_TRACE_PYTHON"
HERE = os.path.dirname(os.path.abspath(__file__))

# Modules whose frames are plumbing between the application and the event:
# the module named as the one that opened or imported something is the
# first frame outside them.
PLUMBING = ("importlib", "_frozen_importlib", "_frozen_importlib_external",
            "io", "_pyio", "codecs", "os", "posixpath", "genericpath",
            "pathlib", "glob", "fnmatch", "shutil", "tokenize", "subprocess",
            "ctypes", "runpy", "qnz_trace", "sitecustomize", "zipfile",
            "tarfile", "gzip", "bz2", "lzma", "json", "configparser",
            "tempfile", "linecache")
# Listings made by the import system and by pkgutil's module finder are
# how imports find modules, not the application looking at its files.
IMPORT_SYSTEM = ("importlib._bootstrap_external", "_frozen_importlib_external",
                 "importlib._bootstrap", "_frozen_importlib", "zipimport",
                 "pkgutil", "importlib.metadata", "importlib_metadata")
# Pseudo file systems: nothing there can be packed.
PSEUDO = ("/proc/", "/sys/", "/dev/")
# Starting the interpreter again from here is multiprocessing's business,
# which packed programs handle themselves.
MULTIPROCESSING = ("multiprocessing", "concurrent.futures")

_OWN = globals()
_GLOB_2 = sys.version_info >= (3, 10)
_state = threading.local()
_records = {"imports": {}, "opened": {}, "listed": {}, "loaded": {},
            "runs": {}, "before": set(), "code": set()}
_installed = []


def install():
    """Installs the hook once per process; later calls do nothing."""
    if _installed or not os.environ.get(DIRECTORY_VARIABLE):
        return
    _installed.append(os.path.realpath(sys.executable))
    _records["before"] = set(sys.modules)
    # The children that run this interpreter again are traced too.
    os.environ[PYTHON_VARIABLE] = _installed[0]
    atexit.register(write)
    if hasattr(os, "register_at_fork"):
        os.register_at_fork(after_in_child=_forked)
    sys.addaudithook(_hook)


def _hook(event, args):
    if getattr(_state, "busy", False):
        return
    handler = _HANDLERS.get(event)
    if handler is None:
        return
    _state.busy = True
    try:
        handler(args)
    except Exception:
        pass
    finally:
        _state.busy = False


def _frames():
    """The Python frames that led to the event, innermost first, past the
    recorder's own."""
    frame = sys._getframe(1)
    while frame is not None:
        if frame.f_globals is not _OWN:
            yield frame
        frame = frame.f_back


def _module_of(frame):
    return frame.f_globals.get("__name__") or "?"


def _is_plumbing(name):
    return name.split(".")[0] in PLUMBING


def _user():
    """The first module outside the plumbing that led to the event."""
    for frame in _frames():
        name = _module_of(frame)
        if not _is_plumbing(name):
            return name
    return "?"


def _by_import_system():
    for frame in _frames():
        return _module_of(frame) in IMPORT_SYSTEM
    return False


def _importer():
    """The module whose code asked for the import."""
    for frame in _frames():
        name = _module_of(frame)
        if name.split(".")[0] not in ("importlib", "_frozen_importlib"):
            return name
    return "?"


def _on_import(args):
    name = args[0]
    if isinstance(name, str) and name not in _records["imports"]:
        _records["imports"][name] = _importer()


def _on_open(args):
    path, mode, flags = args[0], args[1], args[2]
    if isinstance(path, int) or path is None:
        return
    if mode is None:
        reading = flags & os.O_ACCMODE == os.O_RDONLY and \
            not flags & os.O_CREAT
    else:
        reading = not any(c in mode for c in "wax")
    if reading:
        _note("opened", path)


def _on_listing(args):
    path = args[0] if args else "."
    if isinstance(path, int) or _by_import_system():
        return
    _note("listed", "." if path is None else path)


def _on_glob(args):
    # From 3.10 "glob.glob/2" follows with the root_dir the pattern is
    # relative to; "glob.glob" alone is the older interpreters' event.
    if len(args) == 2:
        if not _GLOB_2:
            _glob_pattern(args[0], None)
    elif args[3] is None:  # not relative to a directory descriptor
        _glob_pattern(args[0], args[2])


def _glob_pattern(pattern, root):
    pattern = os.fspath(pattern)
    if isinstance(pattern, bytes):
        pattern = os.fsdecode(pattern)
    if root is not None:
        root = os.fspath(root)
        root = os.fsdecode(root) if isinstance(root, bytes) else root
        pattern = os.path.join(root, pattern)
    # The directory part before the first wildcard is the one listed.
    parts = pattern.split("/")
    for number, part in enumerate(parts):
        if any(c in part for c in "*?["):
            _note("listed", "/".join(parts[:number]) or
                  ("/" if pattern.startswith("/") else "."))
            return


def _note(kind, path):
    path = os.fspath(path)
    if isinstance(path, bytes):
        path = os.fsdecode(path)
    path = os.path.abspath(path)
    if path not in _records[kind]:
        _records[kind][path] = _user()


def _on_dlopen(args):
    name = args[0]
    if isinstance(name, bytes):
        name = os.fsdecode(name)
    if isinstance(name, str) and name not in _records["loaded"]:
        if "/" in name:
            name = os.path.abspath(name)
        _records["loaded"][name] = _user()


def _on_run(args):
    program, argv = args[0], args[1]
    if program is None and argv:
        program = argv if isinstance(argv, (str, bytes)) else argv[0]
    if isinstance(program, bytes):
        program = os.fsdecode(program)
    if not isinstance(program, str) or not _is_this_python(program):
        return
    site = None
    for frame in _frames():
        name = _module_of(frame)
        if name.split(".")[0] in MULTIPROCESSING:
            return
        if site is None and not _is_plumbing(name):
            site = "%s:%d (%s)" % (frame.f_code.co_filename,
                                   frame.f_lineno, name)
    _records["runs"].setdefault(site or "?", program)


def _is_this_python(program):
    if program == sys.executable:
        return True
    return os.path.isabs(program) and \
        os.path.realpath(program) == _installed[0]


def _on_exec(args):
    _on_run(args)
    # The new program replaces this one, past atexit: what this one saw is
    # written now (a Python started by the exec records on its own).
    _state.busy = False
    write()
    _state.busy = True


_HANDLERS = {
    "import": _on_import,
    "open": _on_open,
    "os.listdir": _on_listing,
    "os.scandir": _on_listing,
    "glob.glob": _on_glob,
    "glob.glob/2": _on_glob,
    "ctypes.dlopen": _on_dlopen,
    "subprocess.Popen": _on_run,
    "os.exec": _on_exec,
    "os.posix_spawn": _on_run,
}


def _forked():
    # A child that multiprocessing forks ends with os._exit, past atexit.
    real_exit = os._exit

    def exit_after_writing(status):
        write()
        real_exit(status)
    os._exit = exit_after_writing


def write():
    """Sorts out what was recorded and writes it for ``quenza trace``."""
    if getattr(_state, "busy", False):
        return
    _state.busy = True
    try:
        directory = os.environ.get(DIRECTORY_VARIABLE)
        if not directory:
            return
        text = json.dumps(sorted_out(), sort_keys=True)
        # The pid alone is not unique: a program started by exec keeps it.
        path = os.path.join(directory, "%d-%s.json" % (
            os.getpid(), os.urandom(6).hex()))
        with open(path + ".part", "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(path + ".part", path)
    except Exception:
        pass
    finally:
        _state.busy = False


def sorted_out():
    """What the records mean, as entries ``quenza trace`` merges: each a
    dict with a "why"; files placed relative to the package or prefix they
    lie in (see Places)."""
    places = Places(os.environ.get(ROOT_VARIABLE) or os.getcwd())
    code = _module_files() | _records["code"]
    result = {"python": "%d.%d" % sys.version_info[:2], "modules": [],
              "files": [], "directories": [], "libraries": [],
              "unpacked": [], "warnings": []}
    # importlib.import_module goes past the event: what came into
    # sys.modules without one came that way.
    imported = dict((name, "through importlib")
                    for name in list(sys.modules)
                    if name not in _records["before"])
    imported.update(_snapshot(_records["imports"]))
    for name, by in _snapshot(imported):
        module = sys.modules.get(name)
        if name not in ("__main__", "__mp_main__") and \
                getattr(module, "__spec__", None) is not None:
            result["modules"].append({"name": name, "why": _by(by, "imported")})
    for path, by in _snapshot(_records["opened"]):
        if path in code or "/__pycache__/" in path or \
                path.startswith(PSEUDO) or not os.path.isfile(path):
            continue
        _place(result, "files", places, path, _by(by, "opened"))
    for path, by in _snapshot(_records["listed"]):
        if os.path.isdir(path) and not path.startswith(PSEUDO):
            _place(result, "directories", places, path, _by(by, "listed"))
    for name, found in loaded_libraries().items():
        why = _by(_records["loaded"][name], "loaded with ctypes")
        if "/" in name:
            _place(result, "libraries", places, name, why)
        else:
            result["libraries"].append({"name": name, "found": found,
                                        "why": why})
    for site, program in _snapshot(_records["runs"]):
        result["warnings"].append({
            "call": site, "why": "runs the interpreter (%s), which the "
            "packed program is not" % program})
    return result


def _snapshot(records):
    """The items of a dict that threads still running may be adding to."""
    for _ in range(100):
        try:
            return list(records.items())
        except RuntimeError:
            continue
    return []


def _by(module, what):
    if module == "through importlib":
        return what + " through importlib"
    if module == "__main__":
        return what + " by the script"
    return "%s by %s" % (what, module)


def _place(result, kind, places, path, why):
    place = places.find(path)
    if _is_metadata(path):
        # The build ships the metadata of the distributions it collects;
        # that of others would announce plugins (entry points) that the
        # packed program does not carry.
        place = None
        why += " (distribution metadata)"
    elif place is not None and any(
            part.startswith(".") for part in place["path"].split("/")):
        # Caches and tools' files (.pytest_cache, .git), which a build
        # leaves out of packages' directories too.
        place = None
        why += " (a hidden file)"
    if place is None:
        result["unpacked"].append({"path": path, "why": why})
    else:
        place["why"] = why
        result[kind].append(place)


def _is_metadata(path):
    return any(part.endswith((".dist-info", ".egg-info"))
               for part in path.split("/"))


def _module_files():
    files = set()
    for module in list(sys.modules.values()):
        for attribute in ("__file__", "__cached__"):
            path = getattr(module, attribute, None)
            if isinstance(path, str):
                files.add(os.path.abspath(path))
    return files


class Places:
    """Where a path lies, as an entry that a build on another machine with
    the same packages can find again: {"package": NAME, "path": REL} inside
    a package's directory (the innermost), {"beside": "script", "path":
    REL} in the script's directory tree, {"prefix": "prefix" or "base",
    "path": REL} under sys.prefix or sys.base_prefix; None elsewhere."""

    def __init__(self, script_dir, packages=None, prefix=None,
                 base_prefix=None):
        self.script_dir = os.path.abspath(script_dir)
        self.packages = _package_dirs() if packages is None else packages
        self.prefixes = [("prefix", prefix or sys.prefix),
                         ("base", base_prefix or sys.base_prefix)]

    def find(self, path):
        path = os.path.abspath(path)
        directory = path
        while True:
            package = self.packages.get(directory)
            if package is not None:
                return {"package": package, "path": _relative(path, directory)}
            parent = os.path.dirname(directory)
            if parent == directory:
                break
            directory = parent
        if _inside(path, self.script_dir):
            return {"beside": "script",
                    "path": _relative(path, self.script_dir)}
        for name, prefix in self.prefixes:
            if _inside(path, prefix):
                return {"prefix": name, "path": _relative(path, prefix)}
        return None


def _inside(path, directory):
    directory = os.path.abspath(directory)
    return path == directory or path.startswith(directory.rstrip("/") + "/")


def _relative(path, directory):
    relative = os.path.relpath(path, directory)
    return "" if relative == "." else relative


def _package_dirs():
    """{directory: package name} of every package imported so far."""
    found = {}
    for name, module in list(sys.modules.items()):
        for directory in getattr(module, "__path__", None) or ():
            if isinstance(directory, str) and os.path.isdir(directory):
                found.setdefault(os.path.abspath(directory), name)
    return found


def loaded_libraries():
    """{name given to ctypes: the file it loaded} of the libraries that
    loaded, from the file mappings of this process."""
    mapped = _mapped_files()
    found = {}
    for name, _ in _snapshot(_records["loaded"]):
        if "/" in name:
            real = os.path.realpath(name)
            if real in mapped:
                found[name] = name
            continue
        for path in sorted(mapped):
            candidate = os.path.join(os.path.dirname(path), name)
            if os.path.realpath(candidate) == path:
                found[name] = candidate
                break
    return found


def _mapped_files():
    files = set()
    try:
        with open("/proc/self/maps") as f:
            for line in f:
                fields = line.split(None, 5)
                if len(fields) == 6 and fields[5].startswith("/"):
                    files.add(fields[5].strip())
    except OSError:
        pass
    return files


def main():
    """Runs what the command line after -c names (SCRIPT ARGS, -m MODULE
    ARGS, -c CODE ARGS) as the interpreter would, with the hook installed
    first. The recorder's own directory leaves sys.path, so the application
    sees its usual search path."""
    import runpy
    import pkgutil  # noqa: F401  what runpy.run_path imports, not the application
    sys.path[:] = [p for p in sys.path if p != HERE]
    args = sys.argv[1:]
    install()
    if args[:1] == ["-m"]:
        sys.argv = [args[1]] + args[2:]
        sys.path[0] = os.getcwd()
        runpy._run_module_as_main(args[1], alter_argv=True)
    elif args[:1] == ["-c"]:
        sys.argv = ["-c"] + args[2:]
        main_module = sys.modules["__main__"]
        exec(compile(args[1], "<string>", "exec"), main_module.__dict__)
    else:
        sys.argv = args
        # The script is code, not a file it opens.
        _records["code"].add(os.path.abspath(args[0]))
        # As the interpreter sets it: the script's real directory.
        sys.path[0] = os.path.dirname(os.path.realpath(args[0]))
        runpy.run_path(args[0], run_name="__main__")
