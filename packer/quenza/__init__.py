"""Quenza packer: turns a Python application into one executable (or a
directory) that the quenza bootloader runs.

The library functions do the work; ``quenza.cli`` is a thin command line over
them. ``build.build(options)`` runs the pipeline: ``options`` (what was asked),
``bundle`` (what the application consists of, from ``collect``, ``compiler``,
``pyz``, ``splash`` and ``interpreter``), then a writer, ``onefile`` or
``onedir``, which end in ``executable`` and ``archive`` (the one module that
knows the archive's bytes). The library takes the bootloader as a path;
``checkout``, used by the command line alone, builds this checkout's.
Imports run one way: no module imports one that imports it back.

Problems the user can fix raise ``QuenzaError`` with a message that
names the file involved; anything else is a bug and gets a traceback.
"""

__version__ = "0.9.0"

SUPPORTED_VERSIONS = ((3, 8), (3, 9), (3, 10), (3, 11), (3, 12))


class QuenzaError(Exception):
    """A problem with the input that the user can fix."""
