"""Quenza packer: turns a Python application into one executable (or a
directory) that the quenza bootloader runs.

The library functions do the work; ``quenza.cli`` is a thin command line over
them. Problems the user can fix raise ``QuenzaError`` with a message that
names the file involved; anything else is a bug and gets a traceback.
"""

SUPPORTED_VERSIONS = ((3, 8), (3, 9), (3, 10), (3, 11), (3, 12))


class QuenzaError(Exception):
    """A problem with the input that the user can fix."""
