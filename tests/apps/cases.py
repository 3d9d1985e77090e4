"""The real applications packed with no options: one row per case.

    name:    the case, also the executable's name
    script:  a driver of drivers/ or a console script Debian installs
    args:    the application's own command line (run in inputs/)
    display: needs an X server (a private Xvfb is started)
    shard:   which CTest shard runs it (the shards run in parallel)
    options: options of `quenza build` the case needs, each with the reason
             in a comment beside the case (none by default)
"""

import collections
import os

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVERS = os.path.join(HERE, "drivers")
INPUTS = os.path.join(HERE, "inputs")

Case = collections.namedtuple("Case", "name script args display shard options",
                              defaults=((),))


def driver(name, shard, display=False):
    return Case(name, os.path.join(DRIVERS, name + ".py"), (), display, shard)


def console(name, script, args, shard):
    return Case(name, script, tuple(args), False, shard)


CASES = [
    # the scientific stack: C cores that import Python modules from C
    driver("numpy_linalg", 0),
    driver("scipy_stack", 1),
    driver("matplotlib_agg", 2),
    # plugin-style imports by computed names, data outside the package
    driver("pygments_html", 3),
    driver("docutils_html", 3),
    driver("pil_image", 0),
    # C extensions, package data, metadata
    driver("jinja2_markupsafe", 1),
    driver("yaml_c", 2),
    driver("lxml_xpath", 3),
    driver("requests_stack", 0),
    driver("dates_locales", 1),
    driver("cli_libs", 2),
    driver("config_formats", 3),
    driver("crypto", 0),
    driver("namespaces", 1),
    driver("stdlib_features", 2),
    driver("tk_gui", 3, display=True),
    # whole applications installed as console scripts
    console("pygmentize", "/usr/bin/pygmentize",
            ["-l", "python", "-f", "html", "-O", "full", "sample.py"], 0),
    console("flake8", "/usr/bin/flake8", ["sample.py"], 1),
    console("yamllint", "/usr/bin/yamllint", ["-f", "parsable", "sample.yaml"], 2),
    console("markdown_py", "/usr/bin/markdown_py",
            ["-x", "tables", "-x", "fenced_code", "sample.md"], 3),
    console("pyflakes3", "/usr/bin/pyflakes3", ["sample.py"], 0),
    console("http", "/usr/bin/http",
            ["--offline", "--ignore-stdin", "--pretty=none", "POST",
             "example.org/api", "name=quenza", "X-Test:1"], 1),
]

# What an application must not carry: modules its libraries import only for
# an optional integration, for Python 2 or through six.moves names nothing
# uses (the requests stack carried Tk, X11, dbm and cryptography; Pillow
# carried Qt, numpy and tkinter).
NOT_CARRIED = {
    "requests_stack": ["_tkinter", "tkinter", "_dbm", "dbm", "cryptography",
                       "OpenSSL", "xmlrpc"],
    "pil_image": ["PyQt5", "PySide2", "numpy", "tkinter", "_tkinter", "cffi"],
    "matplotlib_agg": ["PyQt5", "PySide2", "gi", "IPython", "pytest"],
}
