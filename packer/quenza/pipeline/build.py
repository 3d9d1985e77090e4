"""build(options) and build_all([options, ...]): check, make the bundles,
write each in its layout, sharing the files that several applications of
one build need."""

import os
import sys
import time
from typing import Dict, List, Optional, Sequence, Tuple

from quenza import QuenzaError
from quenza.base import cache, progress
from quenza.output import parts, report, splash, unpack_cost
from quenza.pipeline.assemble import make_bundle
from quenza.pipeline.wanted import ADDED_DATA, added_binaries, added_data
from quenza.native.interpreter import check_python_version
from quenza.output.onedir import write_onedir
from quenza.output.onefile import write_onefile
from quenza.options.build_options import (BuildOptions, check_options,
                                          warn_unknown_options)
from quenza.output.bundle import Bundle
from quenza.pipeline.sharing import share_files


def build(options: BuildOptions,
          reporter: Optional[progress.Reporter] = None) -> str:
    """Builds the application with the bootloader ``options.bootloader``;
    returns the path of the executable."""
    return build_all([options], reporter)[0]


def build_all(applications: Sequence[BuildOptions],
              reporter: Optional[progress.Reporter] = None,
              share: bool = False) -> List[str]:
    """Builds every BuildOptions of ``applications`` in order; with
    ``share``, a file that an earlier one carries is taken from it. Returns
    the executables' paths. An interrupted or failed build leaves no
    directory it made."""
    reporter = reporter or progress.silent()
    check_python_version()
    limit = cache.cache_limit()
    check_applications(applications)
    made = _missing_directories(applications)
    built: List[Tuple[BuildOptions, Bundle]] = []
    paths: List[str] = []
    try:
        for options in applications:
            exe, bundle = _build_one(options, built if share else [],
                                     reporter)
            paths.append(exe)
            built.append((options, bundle))
    except BaseException:
        reporter.finish()
        _remove_empty(made)
        raise
    cache.trim_now_and_then(limit)
    return paths


def check_applications(applications: Sequence[BuildOptions]) -> None:
    """Checks every application before the first slow step."""
    names: Dict[str, str] = {}
    for options in applications:
        check_options(options)
        warn_unknown_options(options)
        _check_bootloader(options.bootloader)
        if not os.path.isfile(options.script):
            raise QuenzaError("script not found: %s" % options.script)
        notes: List[str] = []
        added_data(options.add_data, notes)
        for note in notes:
            print("quenza: warning: %s" % note, file=sys.stderr)
        added_binaries(options.add_binary)
        if options.splash:
            splash.read_splash_inputs(options.splash, options.splash_script)
        assert options.name is not None, "check_options names it"
        target = os.path.normpath(os.path.join(options.distpath,
                                               options.name))
        if target in names:
            raise QuenzaError("%s and %s would both be written to %s: give "
                              "one another name" % (names[target],
                                                    options.script, target))
        names[target] = options.script


def _build_one(options: BuildOptions,
               built: List[Tuple[BuildOptions, Bundle]],
               reporter: progress.Reporter) -> Tuple[str, Bundle]:
    started = time.monotonic()
    bundle = make_bundle(options, reporter)
    shared = share_files(built, bundle, options)
    try:
        if options.onedir:
            exe = write_onedir(bundle, options, reporter)
        else:
            exe = write_onefile(bundle, options, reporter)
        assert bundle.collection is not None and options.name is not None
        written = report.write(bundle.collection, options.distpath,
                               options.name,
                               parts.largest(bundle, options.script))
    except OSError as e:
        raise QuenzaError("cannot write %s: %s"
                          % (e.filename or options.distpath,
                             e.strerror or e))
    reporter.summary(summary_line(exe, bundle, options, shared,
                                  time.monotonic() - started))
    if bundle.needed is not None and bundle.needed.glibc:
        reporter.summary("its libraries need GLIBC_%s or newer (%s); "
                         "`quenza inspect` counts the bootloader too"
                         % (".".join(map(str, bundle.needed.glibc)),
                            bundle.needed.glibc_needed_by))
    if not options.onedir:
        _large_onefile(exe, options, reporter)
    reporter.summary("the largest parts of the payload, and modules "
                     "imported but not found, are listed in %s" % written)
    for name in options.why:
        reporter.summary("why %s: %s" % (name, parts.why(
            bundle, options.script, name)))
    return exe, bundle


def _large_onefile(exe: str, options: BuildOptions,
                   reporter: progress.Reporter) -> None:
    """Says what each start of a large one-file application unpacks, and
    what that costs here, with the layouts that spare it."""
    archive = exe + ".pkg" if options.side_load else exe
    try:
        size, files = unpack_cost.unpacked_size(archive)
        if size <= unpack_cost.LARGE or options.onefile_cache:
            return
        cost = unpack_cost.measure(archive, options.runtime_tmpdir)
    except (QuenzaError, OSError) as e:
        # advice only: a build that wrote its executable has succeeded
        reporter.warning("cannot measure the unpacking of %s: %s"
                         % (archive, e))
        return
    reporter.summary(
        "each start of %s unpacks %s in %d files, about %.2f s on this "
        "machine (measured by unpacking %s of its entries into %s); "
        "--onefile-cache unpacks once and reuses the files, --onedir "
        "never unpacks" % (exe, progress.format_size(size), files,
                           cost.seconds, progress.format_size(cost.sampled),
                           cost.directory))


def summary_line(exe: str, bundle: Bundle, options: BuildOptions,
                 shared: int, seconds: float) -> str:
    """What one application consists of, in one line."""
    size = _size_on_disk(os.path.dirname(exe) if options.onedir else exe)
    if options.side_load:
        size += _size_on_disk(exe + ".pkg")
    found = bundle.collection
    assert found is not None, "make_bundle records the collection"
    text = "built %s: %s, %s, %s, %s, %s in %.1f s" % (
        exe, progress.plural(len(found.modules), "module"),
        progress.plural(len(found.extensions), "extension module"),
        progress.plural(_library_count(bundle), "library"),
        progress.plural(len(found.data_files) + len(found.metadata_files)
                        + len(found.written_files) + sum(
                            1 for f in bundle.files if f.why == ADDED_DATA),
                        "data file"),
        progress.format_size(size), seconds)
    if shared:
        text += " (%d files taken from an application built before)" \
            % shared
    return text


def _library_count(bundle: Bundle) -> int:
    """Shared libraries that are not extension modules: libpython and the
    libraries bundled beside it."""
    assert bundle.collection is not None
    extensions = {e.source for e in bundle.collection.extensions}
    return sum(1 for f in bundle.files if f.binary and ".so" in f.dest and
               not f.dest.startswith("lib-dynload/") and
               f.source not in extensions)


def _size_on_disk(path: str) -> int:
    """Bytes of a file, or of the files under a directory (links count
    as nothing: what they point to is counted where it lies)."""
    if not os.path.isdir(path):
        return os.path.getsize(path) if os.path.isfile(path) else 0
    total = 0
    for top, _, names in os.walk(path):
        for name in names:
            full = os.path.join(top, name)
            if not os.path.islink(full):
                total += os.path.getsize(full)
    return total


def _missing_directories(applications: Sequence[BuildOptions]
                         ) -> List[str]:
    """The output directories that do not exist yet, deepest first."""
    missing: List[str] = []
    for options in applications:
        path = os.path.abspath(options.distpath)
        while not os.path.exists(path) and path not in missing:
            missing.append(path)
            path = os.path.dirname(path)
    return sorted(missing, key=len, reverse=True)


def _remove_empty(directories: List[str]) -> None:
    for path in directories:
        try:
            os.rmdir(path)
        except OSError:
            pass


def _check_bootloader(path: Optional[str]) -> None:
    if path is None:
        raise QuenzaError("no bootloader given")
    if not os.path.isfile(path):
        raise QuenzaError("bootloader not found: %s" % path)
