"""Matplotlib reads its fonts, style sheets and matplotlibrc from the
directory matplotlib.get_data_path() names ("mpl-data" beside the package,
which Debian moves to /usr/share/matplotlib/mpl-data). It is shipped as
the package's mpl-data, the first place get_data_path() looks.

The default matplotlibrc is the last file of matplotlib_fname()'s lookup
(after ./matplotlibrc, $MATPLOTLIBRC and the user's configuration
directory): mpl-data/matplotlibrc upstream, /etc/matplotlibrc in Debian's
build. The file that lookup gives with no user configuration is shipped
beside the package, and a run-time hook names it in $MATPLOTLIBRC when the
user names none and has none in the configuration directory, so that the
user's own files still come first.

Backends are imported by computed name (matplotlib.backends.backend_NAME,
from matplotlib.use() or rcParams["backend"]); the ones that need no GUI
toolkit are collected."""

import os

BACKENDS = ("agg", "svg", "pdf", "ps", "template", "mixed")
# Evaluated before matplotlib is imported (it caches the configuration
# directory at import): no $MATPLOTLIBRC, an empty configuration directory
# and an empty working directory (the probe's own) leave the default.
DEFAULT_RC = ("(os.environ.pop('MATPLOTLIBRC', None), "
              "os.environ.update(MPLCONFIGDIR=os.getcwd()), "
              "os.path.abspath(__import__('matplotlib').matplotlib_fname()))[-1]")


def hook(rules):
    data = rules.evaluate("matplotlib.get_data_path()", "matplotlib")
    rules.add_data(data, "matplotlib/mpl-data")
    for name in BACKENDS:
        rules.hidden_import("matplotlib.backends.backend_" + name)
    rc = rules.evaluate(DEFAULT_RC, "os")
    if os.path.dirname(rc) != os.path.abspath(data):
        rules.add_data(rc, "matplotlib/matplotlibrc")
        rules.runtime_hook("matplotlib_rc.py")
