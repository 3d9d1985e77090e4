"""What interpreter start-up imports from the module search path, in
isolated mode without site, before any PYZ is on sys.path: the lists the
collection always takes and base_library.zip holds."""

import importlib.machinery
import os
import subprocess
import sys
from typing import Iterable, List, Optional, Tuple

# Packed always: zipimport inflates base_library.zip's deflated codecs
# with it.
STARTUP_EXTENSIONS = ("zlib",)


def startup_modules(version: Optional[Tuple[int, int]] = None,
                    warnings: bool = True) -> List[str]:
    """The modules interpreter start-up imports from the search path in
    isolated mode without site, before any PYZ is on sys.path; with
    ``warnings``, also what it imports when -W or -X dev options are set."""
    version = version or sys.version_info[:2]
    names = ["encodings", "encodings.aliases", "encodings.utf_8",
             "encodings.latin_1", "encodings.ascii"]
    if warnings:
        names.append("warnings")
        if version >= (3, 14):
            names.append("_py_warnings")  # where warnings' code lives now
    if version < (3, 11):
        names += ["abc", "codecs", "io"]  # frozen into the library later
    if version < (3, 10):
        names += ["_bootlocale"]  # imported by _io for the locale encoding
    return names


# Run by warning_filter_modules in a child started with the filters: the
# modules start-up imported from source files, one per line.
_STARTUP_IMPORTS = (
    "import sys\n"
    "for name, module in list(sys.modules.items()):\n"
    "    origin = getattr(getattr(module, '__spec__', None), 'origin', None)\n"
    "    if isinstance(origin, str) and origin.endswith('.py'):\n"
    "        print(name)\n")


def warning_filter_modules(python_options: Iterable[str]) -> List[str]:
    """The modules start-up imports to take the -W filters among the
    interpreter options ``python_options`` ("W action:message:category:
    module:lineno"): warnings compiles a message or module part with re,
    and imports a dotted category's module. Found by starting the
    interpreter with those filters, in isolated mode without site, in a
    child process; [] without filters or when the child fails (the packed
    application then reports what the interpreter would)."""
    filters = ["-W" + o[2:] for o in python_options if o.startswith("W ")]
    if not filters:
        return []
    try:
        done = subprocess.run([sys.executable, "-I", "-S"] + filters +
                              ["-c", _STARTUP_IMPORTS], capture_output=True,
                              text=True, timeout=60, cwd="/")
    except (OSError, subprocess.TimeoutExpired):
        return []
    if done.returncode != 0:
        return []
    names = []
    for name in done.stdout.split():
        if name not in startup_modules():
            names += [name] + package_modules(name)
    return list(dict.fromkeys(names))


def package_modules(name: str) -> List[str]:
    """Every module below the package ``name`` of the packer's interpreter
    ([] for a module): a package that start-up imports from
    base_library.zip finds its submodules there only."""
    spec = importlib.machinery.PathFinder.find_spec(name.split(".")[0])
    for part in name.split(".")[1:]:
        if spec is None or spec.submodule_search_locations is None:
            return []
        spec = importlib.machinery.PathFinder.find_spec(
            spec.name + "." + part, spec.submodule_search_locations)
    if spec is None or spec.submodule_search_locations is None:
        return []
    names: List[str] = []
    for directory in spec.submodule_search_locations:
        for entry in sorted(os.listdir(directory)):
            path = os.path.join(directory, entry)
            if entry.endswith(".py") and entry != "__init__.py":
                names.append(name + "." + entry[:-3])
            elif os.path.isfile(os.path.join(path, "__init__.py")):
                names += [name + "." + entry] + package_modules(
                    name + "." + entry)
    return names


def encodings_modules() -> List[str]:
    """Every module of the encodings package: any codec may be looked up at
    run time, some (the locale's) during start-up."""
    import encodings
    directory = os.path.dirname(encodings.__file__)
    names = ["encodings"]
    for entry in sorted(os.listdir(directory)):
        if entry.endswith(".py") and entry != "__init__.py":
            names.append("encodings." + entry[:-3])
    return names
