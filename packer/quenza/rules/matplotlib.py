"""Matplotlib reads its fonts, style sheets and matplotlibrc from the
directory matplotlib.get_data_path() names ("mpl-data" beside the package,
which Debian moves to /usr/share/matplotlib/mpl-data). It is shipped as
the package's mpl-data, the first place get_data_path() looks.

Backends are imported by computed name (matplotlib.backends.backend_NAME,
from matplotlib.use() or rcParams["backend"]); the ones that need no GUI
toolkit are collected."""

BACKENDS = ("agg", "svg", "pdf", "ps", "template", "mixed")


def hook(rules):
    data = rules.evaluate("matplotlib.get_data_path()", "matplotlib")
    rules.add_data(data, "matplotlib/mpl-data")
    for name in BACKENDS:
        rules.hidden_import("matplotlib.backends.backend_" + name)
