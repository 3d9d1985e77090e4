"""Brings the recorder of ``quenza trace`` into the children of a traced
application that run the same interpreter (multiprocessing's spawn and
forkserver starts, subprocess): PYTHONPATH names this directory there.
Then the site-customisation module this one stands in front of, if the
interpreter has one, runs as it would."""

import os
import sys


def _start():
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path[:] = [p for p in sys.path if p != here]
    wanted = os.environ.get("_QUENZA_TRACE_PYTHON")
    if wanted and os.path.realpath(sys.executable) == wanted:
        sys.path.insert(0, here)
        try:
            import qnz_trace
            qnz_trace.install()
        except Exception:
            pass
        finally:
            sys.path.remove(here)
    this = sys.modules.pop("sitecustomize")
    try:
        import sitecustomize  # noqa: F401  the interpreter's own
    except ImportError:
        # The import system expects to find this module when it ends.
        sys.modules["sitecustomize"] = this


_start()
