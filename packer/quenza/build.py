"""build(options): check, make the bundle, write it in the chosen layout."""

import os

from . import QuenzaError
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
    try:
        if options.onedir:
            return write_onedir(bundle, options)
        return write_onefile(bundle, options)
    except OSError as e:
        raise QuenzaError("cannot write %s: %s"
                          % (e.filename or options.distpath,
                             e.strerror or e))


def _check_bootloader(path):
    if path is None:
        raise QuenzaError("no bootloader given")
    if not os.path.isfile(path):
        raise QuenzaError("bootloader not found: %s" % path)
