"""urllib3 carries its own copy of six; the same table as six's."""
import os

_six = {}
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                       "six.py")) as f:
    exec(f.read(), _six)
hook = _six["hook"]
