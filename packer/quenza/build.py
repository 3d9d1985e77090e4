"""build(options): check, make the bundle, write it in the chosen layout."""

import os
import sys

from . import QuenzaError, archive, report
from .bundle import make_bundle
from .interpreter import check_python_version
from .onedir import write_onedir
from .onefile import write_onefile
from .options import check_options, warn_unknown_options


def build(options):
    """Builds the application with the bootloader ``options.bootloader``;
    returns the path of the executable."""
    check_python_version()
    check_options(options)
    warn_unknown_options(options)
    _check_bootloader(options.bootloader)
    bundle = make_bundle(options)
    if options.onedir:
        _make_room_for_executable(bundle, options)
    try:
        if options.onedir:
            path = write_onedir(bundle, options)
        else:
            path = write_onefile(bundle, options)
        written = report.write(bundle.collection, options.distpath,
                               options.name)
    except OSError as e:
        raise QuenzaError("cannot write %s: %s"
                          % (e.filename or options.distpath,
                             e.strerror or e))
    output = os.path.dirname(path) if options.onedir else path
    libraries = sum(1 for f in bundle.files if f.binary and ".so" in f.dest
                    and not f.dest.startswith("lib-dynload/")
                    and f.source not in _extension_sources(bundle))
    print(report.summary(bundle.collection, libraries, output),
          file=sys.stderr)
    if bundle.needed is not None and bundle.needed.glibc:
        print("quenza: its libraries need GLIBC_%s or newer (%s); "
              "`quenza inspect` counts the bootloader too"
              % (".".join(map(str, bundle.needed.glibc)),
                 bundle.needed.glibc_needed_by), file=sys.stderr)
    print("quenza: modules imported but not found are listed in %s"
          % written, file=sys.stderr)
    return path


def _extension_sources(bundle):
    return {e.source for e in bundle.collection.extensions}


# Where a onedir build puts its files when a package's directory has the
# executable's name (the console script flake8 and its package flake8).
AUTOMATIC_CONTENTS = "_quenza"


def _make_room_for_executable(bundle, options):
    if options.contents_directory:
        return
    if any(bf.dest.split("/")[0] == options.name for bf in bundle.files):
        options.contents_directory = AUTOMATIC_CONTENTS
        bundle.entries.insert(0, archive.option_entry(
            "qnz-contents-directory " + AUTOMATIC_CONTENTS))
        print("quenza: note: a package directory is named like the "
              "executable %s; the files go to %s/%s/" % (
                  options.name, options.name, AUTOMATIC_CONTENTS),
              file=sys.stderr)


def _check_bootloader(path):
    if path is None:
        raise QuenzaError("no bootloader given")
    if not os.path.isfile(path):
        raise QuenzaError("bootloader not found: %s" % path)
