"""The onedir layout: DIR/NAME/NAME, an executable whose archive holds no
files, with the bundle's files beside it (in DIR/NAME/CONTENTS with a
contents directory), so that it starts without unpacking.

A build is written into a new directory beside DIR/NAME and put in its
place only once complete, so that a build that fails leaves the previous
one as it was."""

import os
import secrets
import shutil

from . import QuenzaError, archive
from .executable import compressed_entries, write_executable
from .source_file import copy_source
from .strip import strip_into


def write_onedir(bundle, options):
    """Writes DIR/NAME/ with ``options.bootloader``, replacing the output of
    an earlier build; returns the executable's path."""
    target = os.path.join(options.distpath, options.name)
    if not options.contents_directory:
        for bf in bundle.files:
            if bf.dest.split("/")[0] == options.name:
                raise QuenzaError(
                    "file %s would take the executable's place %s: use "
                    "--contents-directory or another --name"
                    % (bf.dest, os.path.join(target, options.name)))
    if os.path.isdir(target) and not _is_previous_onedir(target,
                                                          options.name):
        raise QuenzaError("%s exists and is not the output of an "
                          "earlier build; not replacing it" % target)
    os.makedirs(options.distpath, exist_ok=True)
    fresh = _new_sibling(target, "new")
    try:
        _write_tree(bundle, options, fresh)
        _swap_in(fresh, target)
    except BaseException:
        shutil.rmtree(fresh, ignore_errors=True)
        raise
    return os.path.join(target, options.name)


def _write_tree(bundle, options, top):
    contents = os.path.join(top, options.contents_directory or "")
    os.makedirs(contents, exist_ok=True)
    for bf in bundle.files:
        _place_file(bf, os.path.join(contents, *bf.dest.split("/")),
                    options.strip)
    entries = compressed_entries(list(bundle.entries), options)
    write_executable(os.path.join(top, options.name), options.bootloader,
                     entries, bundle, options.side_load)


def _new_sibling(target, role):
    """A new empty directory beside ``target``, hidden by its leading dot,
    made with the mode a plain mkdir gives."""
    parent, name = os.path.split(target)
    while True:
        path = os.path.join(parent, ".%s.quenza-%s-%s"
                            % (name, role, secrets.token_hex(4)))
        try:
            os.mkdir(path)
            return path
        except FileExistsError:
            continue


def _swap_in(fresh, target):
    """Puts the directory ``fresh`` at ``target``; what was there before is
    moved aside first and removed last, and put back if the move fails."""
    if not os.path.lexists(target):
        os.rename(fresh, target)
        return
    if not os.path.isdir(target) or os.path.islink(target):
        os.unlink(target)
        os.rename(fresh, target)
        return
    old = _new_sibling(target, "old")
    os.rename(target, old)  # replaces the empty directory ``old``
    try:
        os.rename(fresh, target)
    except BaseException:
        os.rename(old, target)
        raise
    shutil.rmtree(old)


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
        copy_source(bf.source, dest)
    os.chmod(dest, 0o755 if bf.binary else 0o644)
