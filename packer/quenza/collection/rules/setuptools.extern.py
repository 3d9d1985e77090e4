"""setuptools.extern works as pkg_resources.extern does; the same rule."""
import os

_extern = {}
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                       "pkg_resources.extern.py")) as f:
    exec(f.read(), _extern)
hook = _extern["hook"]
