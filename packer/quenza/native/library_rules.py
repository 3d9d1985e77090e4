"""Rules for shared libraries: what a carried library loads by itself at
run time (plug-in modules it opens with dlopen, data it reads), which no
DT_NEEDED entry shows. A rules file named after the library's DT_NEEDED
name (``libcrypto.so.3.py``, beside the module rules) runs once the
libraries the application carries are known; ``rules.module`` is that
name and ``rules.library`` the file that will be carried. What it adds
(binaries, data, files it writes, run-time hooks) joins the collection;
the binaries' own libraries are resolved with the rest."""

from typing import List, Sequence, Tuple

from quenza.collection import collect, hooks
from quenza.native import libraries


class _LibraryRules(hooks.Rules):
    """The rules object of a library: ``library`` is the path of the
    file that will be carried."""

    def __init__(self, name: str, library: str, wanted: hooks.Wanted,
                 search_path: List[str]) -> None:
        super().__init__(name, wanted, search_path, lambda package: None)
        self.library = library


def apply(found: collect.Collection, files: Sequence[Tuple[str, str]],
          search_path: List[str], hooks_dirs: Sequence[str] = ()) -> None:
    """Runs the rules of every library that ``files`` ([(label, path)] of
    the ELF files collected so far) need, and adds what they ask for to
    the Collection ``found``. What only the libraries of package
    directories need and this machine lacks is left for the bundle's
    resolution to warn about (libraries.resolve, ``optional``)."""
    book = hooks.RulesBook(hooks_dirs)
    wanted = hooks.Wanted()
    needed = libraries.resolve(files, optional={
        dest for _, dest in found.package_libraries})
    for library in needed.libraries:
        rules = _LibraryRules(library.name, library.path, wanted,
                              search_path)
        book.apply(library.name, rules)
    found.warnings += book.warnings
    found.binaries += [b for b in wanted.binaries if b not in found.binaries]
    taken = {dest for _, dest in found.data_files}
    found.data_files += [d for d in wanted.data if d[1] not in taken]
    taken |= {dest for dest, _ in found.written_files}
    found.written_files += [w for w in wanted.written if w[0] not in taken]
    found.runtime_hooks += [h for h in wanted.runtime_hooks
                            if h not in found.runtime_hooks]
    for dest, owner in wanted.added_by.items():
        found.added_by.setdefault(dest, owner)
