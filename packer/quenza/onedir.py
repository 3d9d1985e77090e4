"""The onedir layout: DIR/NAME/NAME, an executable whose archive holds no
files, with the bundle's files beside it (in DIR/NAME/CONTENTS with a
contents directory), so that it starts without unpacking."""

import os
import shutil

from . import QuenzaError, archive
from .executable import compressed_entries, write_executable
from .strip import strip_into


def write_onedir(bundle, options):
    """Writes DIR/NAME/ with ``options.bootloader``, replacing the output of
    an earlier build; returns the executable's path."""
    target = os.path.join(options.distpath, options.name)
    contents = os.path.join(target, options.contents_directory or "")
    if not options.contents_directory:
        for bf in bundle.files:
            if bf.dest.split("/")[0] == options.name:
                raise QuenzaError(
                    "file %s would take the executable's place %s: use "
                    "--contents-directory or another --name"
                    % (bf.dest, os.path.join(target, options.name)))
    if os.path.isdir(target):
        if not _is_previous_onedir(target, options.name):
            raise QuenzaError("%s exists and is not the output of an "
                              "earlier build; not replacing it" % target)
        shutil.rmtree(target)
    elif os.path.exists(target):
        os.unlink(target)
    os.makedirs(contents)
    for bf in bundle.files:
        _place_file(bf, os.path.join(contents, *bf.dest.split("/")),
                    options.strip)
    entries = compressed_entries(list(bundle.entries), options)
    exe = os.path.join(target, options.name)
    write_executable(exe, options.bootloader, entries, bundle,
                     options.side_load)
    return exe


def _is_previous_onedir(target, name):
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


def _place_file(bf, dest, strip):
    os.makedirs(os.path.dirname(dest) or ".", exist_ok=True)
    if bf.source is None:
        with open(dest, "wb") as f:
            f.write(bf.data)
    elif bf.binary and strip:
        strip_into(bf.source, dest)
    else:
        shutil.copyfile(bf.source, dest)
    os.chmod(dest, 0o755 if bf.binary else 0o644)
