"""Quenza packer: turns a Python application into one executable (or a
directory) that the quenza bootloader runs.

The packer is grouped in rooms, one concern each; imports point only to
rooms below (tools/import_graph.py checks it):

    command      the command line, the build file, inspect, cache clear
    pipeline     a build from start to end: the bundle, shared files
    output       the bundle's types, one-file and onedir layouts, the
                 executable, stripping, the splash resource, the report
    compiled     compiled modules, the PYZ, sources, the base library
    native       ELF files, shared libraries, glibc, the interpreter
    collection   the module graph, metadata, the probe, rules
    options      what a build was asked for
    format       the archive's names and bytes
    base         cache, walks, source files, progress

``runtime`` stands apart: the code that runs inside the packed application,
standard library only, never imported by the build.

The library functions do the work; ``quenza.command.cli`` is a thin command
line over them, and ``quenza.pipeline.build.build(options)`` builds one
application.

Problems the user can fix raise ``QuenzaError`` with a message that
names the file involved; anything else is a bug and gets a traceback.
"""

import os

__version__ = "0.9.0"

SUPPORTED_VERSIONS = ((3, 8), (3, 9), (3, 10), (3, 11), (3, 12), (3, 13),
                      (3, 14), (3, 15))
# "3.8 to 3.15", as messages and help texts name the range.
SUPPORTED_RANGE = "%d.%d to %d.%d" % (SUPPORTED_VERSIONS[0] +
                                      SUPPORTED_VERSIONS[-1])

# The directory that holds this package: the packer itself, never scanned as
# part of an application.
PACKER_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The code that runs inside the packed application, kept apart (see its
# package's docstring); the build reads its files, it never imports them.
RUNTIME_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                           "runtime")


class QuenzaError(Exception):
    """A problem with the input that the user can fix."""
