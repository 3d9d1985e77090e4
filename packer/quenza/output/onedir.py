"""The onedir layout: DIR/NAME/NAME, an executable whose archive holds no
files, with the bundle's files in DIR/NAME/CONTENTS (by default _internal,
so that the folder shows one executable; "." puts them beside it), so that
it starts without unpacking.

The folder is written beside its place and swapped in when complete: an
interrupted or failed build leaves the previous one as it was. A file that
an earlier onedir application of the same build carries is a relative
symbolic link to its copy."""

import os
import shutil
import tempfile
from typing import Optional, Tuple

from quenza import QuenzaError
from quenza.format import archive
from quenza.base import progress
from quenza.output.bundle import Bundle, BundleFile
from quenza.output.executable import (compressed_entries, output_names,
                                      write_executable)
from quenza.options.build_options import BuildOptions, contents_directory
from quenza.base.source_file import copy_source
from quenza.output.strip import strip_into


def write_onedir(bundle: Bundle, options: BuildOptions,
                 reporter: Optional[progress.Reporter] = None) -> str:
    """Writes DIR/NAME/ with ``options.bootloader``, replacing the output of
    an earlier build; returns the executable's path."""
    reporter = reporter or progress.silent()
    name, bootloader = output_names(options)
    target = os.path.join(options.distpath, name)
    contents = contents_directory(options)
    if not contents:
        for bf in bundle.files:
            if bf.dest.split("/")[0] == name:
                raise QuenzaError(
                    "file %s would take the executable's place %s: use "
                    "--contents-directory or another --name"
                    % (bf.dest, os.path.join(target, name)))
    if os.path.isdir(target) and not _is_previous_onedir(target, name):
        raise QuenzaError("%s exists and is not the output of an "
                          "earlier build; not replacing it" % target)
    os.makedirs(options.distpath, exist_ok=True)
    reporter.phase("writing %s" % target)
    staging = tempfile.mkdtemp(dir=options.distpath,
                               prefix=".%s.quenza-" % name)
    try:
        _fill(staging, bundle, options, (name, bootloader), target, contents,
              reporter)
        _swap_in(staging, target)
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        raise
    return os.path.join(target, name)


def _fill(staging: str, bundle: Bundle, options: BuildOptions,
          names: Tuple[str, str], target: str, contents: str,
          reporter: progress.Reporter) -> None:
    name, bootloader = names
    total = [0]

    def written(count: int) -> None:
        total[0] += count
        reporter.count(total[0], unit="bytes")

    os.chmod(staging, 0o755)
    for bf in bundle.files:
        dest = os.path.join(staging, contents, *bf.dest.split("/"))
        final = os.path.join(target, contents, *bf.dest.split("/"))
        _place_file(bf, dest, final, options.strip)
        written(os.lstat(dest).st_size)
    entries = compressed_entries(list(bundle.entries), options)
    write_executable(os.path.join(staging, name), bootloader, entries, bundle,
                     options.side_load, options.digests, written)


def _swap_in(staging: str, target: str) -> None:
    """Puts the finished folder in the place of ``target``."""
    if not os.path.lexists(target):
        os.rename(staging, target)
        return
    old = tempfile.mkdtemp(dir=os.path.dirname(target) or ".",
                           prefix=".%s.old-" % os.path.basename(target))
    replaced = os.path.join(old, "previous")
    os.rename(target, replaced)
    try:
        os.rename(staging, target)
    except BaseException:
        os.rename(replaced, target)
        raise
    finally:
        shutil.rmtree(old, ignore_errors=True)


def _is_previous_onedir(target: str, name: str) -> bool:
    """True for a directory that an earlier onedir build wrote (it holds
    the executable NAME with an archive), or an empty one."""
    if not os.listdir(target):
        return True
    exe = os.path.join(target, name)
    try:
        archive.read_archive(exe if os.path.isfile(exe) else exe + ".pkg")
        return True
    except QuenzaError:
        return False


def _place_file(bf: BundleFile, dest: str, final: str, strip: bool) -> None:
    os.makedirs(os.path.dirname(dest) or ".", exist_ok=True)
    if bf.shared_from is not None:
        # Relative, so that the build's folders can move together.
        original = os.path.join(bf.shared_from.files_dir,
                                *bf.dest.split("/"))
        os.symlink(os.path.relpath(os.path.abspath(original),
                                   os.path.dirname(os.path.abspath(final))),
                   dest)
        return
    if bf.source is None:
        with open(dest, "wb") as f:
            f.write(bf.data)
    elif bf.binary and strip:
        strip_into(bf.source, dest)
    else:
        copy_source(bf.source, dest)
    os.chmod(dest, 0o755 if bf.binary else 0o644)
