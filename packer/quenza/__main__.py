# python -m quenza ...: the command, where pip installed the package. Also
# the packer's entry under another interpreter being packaged,
#     PYTHON .../site-packages/quenza/__main__.py build ...
# where this directory is the script's and must not stay on sys.path (its
# rooms would hide modules of the same names). Kept to syntax every Python 3
# parses, so that an old interpreter gets a clear message instead of a
# syntax error from the package.
import os
import sys

if sys.version_info[:2] < (3, 8):
    sys.stderr.write(
        "quenza: error: Python %d.%d (%s) is not supported: use Python 3.8 "
        "to 3.15\n" % (sys.version_info[0], sys.version_info[1],
                       sys.executable))
    sys.exit(2)

if __package__:
    from quenza.command.launch import console_main
    sys.exit(console_main())

HERE = os.path.dirname(os.path.abspath(__file__))
if sys.path and os.path.abspath(sys.path[0] or ".") == HERE:
    del sys.path[0]
# Only long enough to import the package: its rooms are found through the
# package itself, and the application's search path is this interpreter's.
sys.path.insert(0, os.path.dirname(HERE))
import quenza  # noqa: E402,F401
del sys.path[0]

from quenza.command.cli import main  # noqa: E402

sys.exit(main())
