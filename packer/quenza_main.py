# The packer's entry when run under the interpreter being packaged:
#     PYTHON packer/quenza_main.py build ...
# Kept to syntax every Python 3 parses, so that an old interpreter gets a
# clear message instead of a syntax error from the package.
import os
import sys

if sys.version_info[:2] < (3, 8):
    sys.stderr.write(
        "quenza: error: Python %d.%d (%s) is not supported: use Python 3.8 "
        "to 3.15\n" % (sys.version_info[0], sys.version_info[1],
                       sys.executable))
    sys.exit(2)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from quenza.command.cli import main  # noqa: E402

sys.exit(main())
