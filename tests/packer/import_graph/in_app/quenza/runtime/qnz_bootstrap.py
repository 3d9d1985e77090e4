import sys  # noqa: F401
from quenza import QuenzaError  # noqa: F401
