# Run-time hook: matplotlib's default matplotlibrc is the copy packed beside
# the package (the system's one may be missing or belong to another
# version). $MATPLOTLIBRC comes before the user's configuration directory in
# matplotlib's lookup, so it is set only when that directory has no
# matplotlibrc of the user's own.
import os
import sys


def _config_dir():
    # matplotlib.get_configdir() on Linux, without importing matplotlib.
    if os.environ.get("MPLCONFIGDIR"):
        return os.environ["MPLCONFIGDIR"]
    base = os.environ.get("XDG_CONFIG_HOME") or os.path.join(
        os.path.expanduser("~"), ".config")
    return os.path.join(base, "matplotlib")


if "MATPLOTLIBRC" not in os.environ and not os.path.isfile(
        os.path.join(_config_dir(), "matplotlibrc")):
    os.environ["MATPLOTLIBRC"] = os.path.join(sys._ZEBPASS, "matplotlib",
                                              "matplotlibrc")
