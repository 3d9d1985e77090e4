"""Several applications built together keep a file that they all need
once: the first application that carries it keeps it, the later ones
refer to it.

A one-file application refers through a dependency entry ('d'), which
its bootloader resolves at each start from the other application's folder
(a onedir one) or its archive (a one-file one), both found relative to its
own directory. A onedir application refers through a relative symbolic
link in its folder: a 'd' entry would make its archive need unpacking, so
it would no longer start in place."""

import hashlib
import os
from typing import Dict, List, Optional, Set, Tuple

from quenza.format import archive, names
from quenza.output.bundle import Bundle, BundleFile, Provider
from quenza.options.build_options import BuildOptions, contents_directory

# The applications written before, each with its bundle.
Built = List[Tuple[BuildOptions, Bundle]]


def share_files(built: Built, bundle: Bundle, options: BuildOptions) -> int:
    """Marks the files of ``bundle`` (about to be written with
    ``options``) that an application in ``built`` already carries, a list
    of (options, bundle) written before. Returns the number of files
    shared."""
    contents = _dependency_contents(built, options)
    carried = _carried_files(built, options, contents)
    shared = 0
    # A one-file bootloader stages the splash screen's files from its own
    # archive before it can resolve any reference.
    own: Set[str] = set() if options.onedir else set(bundle.splash_requirements)
    for bf in bundle.files:
        if bf.dest in own:
            continue
        provider = carried.get((bf.dest, _content_key(bf)))
        if provider is not None:
            bf.shared_from = provider
            shared += 1
    if shared and not options.onedir and contents:
        # Where the bootloader looks for the file in a onedir application's
        # folder; a one-file application's own start ignores it.
        bundle.entries.insert(0, archive.option_entry(
            names.OPTION_CONTENTS_DIRECTORY + " " + contents))
    return shared


def _dependency_contents(built: Built,
                         options: BuildOptions) -> Optional[str]:
    """The contents directory that every onedir provider of a one-file
    application must share: the bootloader looks for all dependencies in
    that one directory of their application's folder."""
    if options.onedir:
        return None
    for other, _ in built:
        if other.onedir:
            return contents_directory(other)
    return None


def _carried_files(built: Built, options: BuildOptions,
                   contents: Optional[str]
                   ) -> Dict[Tuple[str, str], Provider]:
    """{(dest, content key): Provider} for the files an earlier application
    holds itself, as the one now written can refer to them."""
    carried: Dict[Tuple[str, str], Provider] = {}
    for other, other_bundle in built:
        if not _can_refer(options, other, contents):
            continue
        assert other.name is not None, "check_options names it"
        target = os.path.join(other.distpath, other.name)
        executable = os.path.join(target, other.name) if other.onedir \
            else target
        files_dir = os.path.join(target, contents_directory(other)) \
            if other.onedir else ""
        provider = Provider(executable, files_dir, other.onedir)
        for bf in other_bundle.files:
            if bf.shared_from is None:
                carried.setdefault((bf.dest, _content_key(bf)), provider)
    return carried


def _can_refer(options: BuildOptions, other: BuildOptions,
               contents: Optional[str]) -> bool:
    if options.strip != other.strip:
        return False
    if options.onedir:
        return other.onedir        # a link needs a file on disk
    return not other.onedir or contents_directory(other) == contents


def _content_key(bf: BundleFile) -> str:
    if bf.source is not None:
        return "file:" + os.path.realpath(bf.source)
    return "data:" + hashlib.sha256(bf.data).hexdigest()
