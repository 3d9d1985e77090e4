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
toolkit are collected. The GUI backends are left to the application:
cbook names every backend module (its _backend_module_name pattern, filled
with the names of the frameworks it detects) and imports gi only when the
application runs GTK already; one that shows windows imports its backend
(or names it with --hidden-import), which brings its toolkit. IPython
(pyplot's and backend_bases' hooks for an interactive shell) and pytest
(matplotlib.test() and matplotlib.testing) are not followed either."""

import os

BACKENDS = ("agg", "svg", "pdf", "ps", "template", "mixed")
# Evaluated before matplotlib is imported (it caches the configuration
# directory at import): no $MATPLOTLIBRC, an empty configuration directory
# and an empty working directory (the probe's own) leave the default.
DEFAULT_RC = ("(os.environ.pop('MATPLOTLIBRC', None), "
              "os.environ.update(MPLCONFIGDIR=os.getcwd()), "
              "os.path.abspath(__import__('matplotlib').matplotlib_fname()))[-1]")


def gui_backends(rules):
    """The modules of matplotlib.backends that need a GUI toolkit."""
    package = rules.package_dir("matplotlib")
    directory = os.path.join(package, "backends") if package else ""
    names = os.listdir(directory) if os.path.isdir(directory) else []
    stems = sorted({n.split(".")[0] for n in names
                    if n.endswith(".py") or os.path.isdir(
                        os.path.join(directory, n))})
    return ["matplotlib.backends." + stem for stem in stems
            if stem.startswith(("backend_", "_backend_", "qt_")) and
            stem[len("backend_"):] not in BACKENDS]


def hook(rules):
    rules.optional_imports("matplotlib.cbook", "gi", *gui_backends(rules))
    rules.optional_imports("matplotlib", "IPython", "pytest")
    data = rules.evaluate("matplotlib.get_data_path()", "matplotlib")
    rules.add_data(data, "matplotlib/mpl-data")
    for name in BACKENDS:
        rules.hidden_import("matplotlib.backends.backend_" + name)
    rc = rules.evaluate(DEFAULT_RC, "os")
    if os.path.dirname(rc) != os.path.abspath(data):
        rules.add_data(rc, "matplotlib/matplotlibrc")
        rules.runtime_hook("matplotlib_rc.py")
