"""Per-package knowledge: rules files that say what a library needs beyond
the imports its source shows.

A rules file is a Python file named after a module, ``NAME.py`` (for
example ``pygments.py`` or ``docutils.parsers.rst.py``), in the packer's
own directory quenza/collection/rules/ or in a directory given with --hooks-dir. It
defines ``hook(rules)``, which the packer calls once, as soon as module
NAME is collected, with a Rules object (below). A user's file replaces
the packer's own file of the same name; of two user directories the one
given first wins."""

import importlib.util
import os
from dataclasses import dataclass, field
from typing import (Any, Callable, Dict, Iterable, List, Optional, Set,
                    Tuple, Union)

from quenza import RUNTIME_DIR, QuenzaError
from quenza.collection import probe
from quenza.base import walk

OWN_RULES_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                             "rules")
# The run-time hooks that the packer's own rules add; they run inside the
# packed application, so they live with the rest of the code that does.
OWN_RUNTIME_HOOKS_DIR = os.path.join(RUNTIME_DIR, "rule_hooks")


@dataclass
class Wanted:
    """What the command line and the rules ask for beyond the imports."""
    hidden_imports: List[str] = field(default_factory=list)
    # (package, test): its submodules, those test(name) accepts or all
    submodules: List[Tuple[str, Optional[Callable[[str], bool]]]] = \
        field(default_factory=list)
    data_packages: List[str] = field(default_factory=list)
    metadata: List[str] = field(default_factory=list)      # distributions
    entry_point_groups: List[str] = field(default_factory=list)
    excludes: List[str] = field(default_factory=list)
    data: List[Tuple[str, str]] = field(default_factory=list)  # (source, dest)
    binaries: List[Tuple[str, str]] = field(default_factory=list)  # (source, dest)
    written: List[Tuple[str, bytes]] = field(default_factory=list)  # (dest, bytes)
    runtime_hooks: List[str] = field(default_factory=list)  # files
    # (module, function): what rules run once everything is collected
    when_collected: List[Tuple[str, Callable[[], None]]] = \
        field(default_factory=list)
    # (importer, imported): imports not followed (Rules.optional_imports)
    optional_imports: List[Tuple[str, str]] = field(default_factory=list)
    # (package, pattern): files of its directory not shipped
    # (Rules.leave_out_files)
    left_out_files: List[Tuple[str, str]] = field(default_factory=list)
    # (package, {name: modules}): virtual packages (Rules.virtual_package)
    virtual_packages: List[Tuple[str, Dict[str, List[str]]]] = \
        field(default_factory=list)
    # dest: the module (or library) whose rules added the file
    added_by: Dict[str, str] = field(default_factory=dict)
    # interpreter options make start-up import the warnings module
    startup_warnings: bool = False
    # modules a trace of the application saw imported (NAME.trace.toml)
    traced_imports: List[str] = field(default_factory=list)


class Rules:
    """What a rules file's hook() may ask for. Names are module or
    distribution names; paths are files on the build machine; ``dest`` is
    a relative path in the directory the application runs from."""

    # The shared library's path, set for the rules of a library
    # (quenza.native.library_rules); a module's rules have none.
    library: str

    def __init__(self, module: str, wanted: Wanted, search_path: List[str],
                 package_dir: Callable[[str], Optional[str]],
                 imported_names: Callable[[str], List[str]] = lambda p: []
                 ) -> None:
        self.module = module
        self._wanted = wanted
        self._search_path = search_path
        self._package_dir = package_dir
        self._imported_names = imported_names
        # where relative run-time hooks lie (RulesBook.apply sets it)
        self.hooks_base = ""

    def hidden_import(self, *names: str) -> None:
        """Collect these modules (and what they import) as if imported."""
        self._wanted.hidden_imports.extend(names)

    def collect_submodules(self, package: str,
                           test: Optional[Callable[[str], bool]] = None
                           ) -> None:
        """Collect every submodule of ``package``, at every depth, or those
        whose full name ``test(name)`` accepts."""
        self._wanted.submodules.append((package, test))

    def collect_data(self, package: str) -> None:
        """Ship every non-code file under ``package``'s directory,
        subpackages' directories included."""
        self._wanted.data_packages.append(package)

    def copy_metadata(self, distribution: str) -> None:
        """Ship the dist-info or egg-info of ``distribution``."""
        self._wanted.metadata.append(distribution)

    def entry_point_modules(self, group: str) -> None:
        """Collect the module of every entry point in ``group`` that any
        distribution on the search path declares (plugins a library finds
        through importlib.metadata), and ship those distributions'
        metadata."""
        self._wanted.entry_point_groups.append(group)

    def optional_imports(self, importer: str, *names: str) -> None:
        """Do not follow the imports that the modules in ``importer`` (a
        module, or a package with all it holds) make of the modules
        ``names`` and what lies in them: an optional integration (a GUI
        toolkit, a test framework) the application uses only if it
        imports it itself, which then brings it."""
        self._wanted.optional_imports.extend((importer, n) for n in names)

    def virtual_package(self, package: str,
                        table: Dict[str, List[str]]) -> None:
        """``package`` is served by the library's own importer, not found
        on the search path: each of ``table``'s names (dotted, below
        ``package``) stands for the modules it lists. An import of one of
        them, or an attribute chain package.NAME in the code, brings those
        modules; nothing else does."""
        self._wanted.virtual_packages.append((package, dict(table)))

    def leave_out_files(self, package: str, *patterns: str) -> None:
        """Do not ship the files in ``package``'s directory whose path below
        it matches one of ``patterns`` (fnmatch, where ``*`` crosses
        directories; a pattern naming a directory takes all it holds),
        data and shared libraries alike: what a package keeps for compiling
        against it or for its own test suite, which running it never
        opens. Extension modules that are imported still come, and
        --add-data brings back anything."""
        self._wanted.left_out_files.extend((package, p) for p in patterns)

    def exclude(self, *names: str) -> None:
        """Leave these modules and their submodules out."""
        self._wanted.excludes.extend(names)

    def add_data(self, source: str, dest: str) -> None:
        """Ship the file or directory ``source`` at ``dest``."""
        files = _files(source, dest)
        self._wanted.data.extend(files)
        self._wanted.added_by.update((d, self.module) for _, d in files)

    def add_text(self, text: Union[str, bytes], dest: str) -> None:
        """Ship a file the rules write themselves (a configuration made for
        the copies shipped): ``text``, bytes or a str written as UTF-8,
        at ``dest``."""
        data = text.encode("utf-8") if isinstance(text, str) else bytes(text)
        self._wanted.written.append((dest, data))
        self._wanted.added_by[dest] = self.module

    def add_binary(self, source: str, dest: str) -> None:
        """Ship the shared library or program ``source`` at ``dest`` as
        a binary (executable mode, stripped like the other libraries)."""
        self._wanted.binaries.append((source, dest))
        self._wanted.added_by[dest] = self.module

    def runtime_hook(self, filename: str) -> None:
        """Run the Python file ``filename`` in the packed application before
        its script: an absolute path, or one relative to the rules file (to
        the packer's run-time hooks directory for the packer's own rules)."""
        # Resolved now: a function left for when_collected adds its hooks
        # after the rules file has returned.
        self._wanted.runtime_hooks.append(
            os.path.join(self.hooks_base, filename))

    def names_imported_from(self, package: str) -> List[str]:
        """The names the code collected so far imports from ``package``
        with "from PACKAGE import NAME" that are not modules of it (the
        namespaces of gi.repository, which PyGObject makes at run time)."""
        return self._imported_names(package)

    def when_collected(self, function: Callable[[], None]) -> None:
        """Call ``function()`` once the application is collected (a hook
        runs as soon as its module is added, before the rest of the code
        is read): for what depends on the whole code, such as
        names_imported_from."""
        self._wanted.when_collected.append((self.module, function))

    def package_dir(self, package: str) -> Optional[str]:
        """The directory of a collected package, or None."""
        return self._package_dir(package)

    def evaluate(self, expression: str, *modules: str) -> Any:
        """The value (anything JSON can carry) of ``expression``, evaluated
        in a child process of the target Python after importing
        ``modules``: the way to ask a library's own API where its files
        are without importing it into the packer."""
        return probe.evaluate(expression, modules, self._search_path)


def _files(source: str, dest: str) -> List[Tuple[str, str]]:
    if os.path.isfile(source):
        return [(source, dest)]
    return [(path, dest + "/" + rel) for path, rel in walk.files(source)]


class RulesBook:
    """The rules files of the packer and the user's directories, applied
    once each as their modules are collected."""

    def __init__(self, user_dirs: Iterable[str] = ()) -> None:
        self.dirs = [os.path.abspath(d) for d in user_dirs] + [OWN_RULES_DIR]
        for d in user_dirs:
            if not os.path.isdir(d):
                raise QuenzaError("--hooks-dir %s: not a directory" % d)
        self.applied: Set[str] = set()
        self.warnings: List[str] = []

    def path_for(self, module: str) -> Optional[str]:
        for d in self.dirs:
            path = os.path.join(d, module + ".py")
            if os.path.isfile(path):
                return path
        return None

    def apply(self, module: str, rules: Rules) -> bool:
        """Runs the hook of ``module``, if there is one and it has not run;
        returns True when one ran."""
        if module in self.applied:
            return False
        self.applied.add(module)
        path = self.path_for(module)
        if path is None:
            return False
        hook = _load(path)
        base = os.path.dirname(path)
        rules.hooks_base = OWN_RUNTIME_HOOKS_DIR if base == OWN_RULES_DIR \
            else base
        run_rules(lambda: hook(rules), path, self.warnings)
        return True


def run_rules(function: Callable[[], Any], what: str,
              warnings: List[str]) -> None:
    """Runs code of a rules file, ``what`` in the messages: what it raises
    as QuenzaError is a warning, any other exception an error."""
    try:
        function()
    except QuenzaError as e:
        warnings.append("rules %s: %s" % (what, e))
    except Exception as e:  # a user's rules file is the user's code
        raise QuenzaError("rules %s failed: %s: %s"
                          % (what, type(e).__name__, e))


def _load(path: str) -> Callable[[Rules], Any]:
    spec = importlib.util.spec_from_file_location(
        "quenza_rules_" + os.path.basename(path)[:-3].replace(".", "_"), path)
    if spec is None or spec.loader is None:
        raise QuenzaError("rules %s: not a Python file that can be loaded"
                          % path)
    module = importlib.util.module_from_spec(spec)
    try:
        spec.loader.exec_module(module)
    except SyntaxError as e:
        raise QuenzaError("syntax error in rules %s line %s: %s"
                          % (path, e.lineno, e.msg))
    except Exception as e:
        raise QuenzaError("rules %s failed: %s: %s"
                          % (path, type(e).__name__, e))
    hook = getattr(module, "hook", None)
    if not callable(hook):
        raise QuenzaError("rules %s defines no hook(rules)" % path)
    return hook
