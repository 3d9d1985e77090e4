"""A second table of real applications packed with no options, on other
libraries of Debian 12 than cases.py: GUI toolkits, the scientific stack
above NumPy, web frameworks serving 127.0.0.1, C extensions and cffi,
plugin and metadata registries, and whole console applications. The rows
are those of cases.py (name, script, args, display, shard, options); a
case with options says beside it why no general method finds what they
bring. CASES runs in the shards apps2.shardN; ASIDE, run on its own
(apps2.aside), holds cases of the same kinds kept apart to see whether
fixes made for CASES carry over to applications they were not made on."""

import os

from cases import Case

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVERS = os.path.join(HERE, "drivers2")
INPUTS = os.path.join(HERE, "inputs2")

# Python's files that Debian keeps outside dist-packages for these
# packages (Sphinx's themes, templates and translations, and the scripts
# its themes link to): hidden too in the runs without Python.
PYTHON_FILES = ["/usr/share/sphinx", "/usr/share/javascript"]


def driver(name, shard, display=False, options=()):
    return Case(name, os.path.join(DRIVERS, name + ".py"), (), display, shard,
                tuple(options))


def console(name, script, args, shard, options=()):
    return Case(name, script, tuple(args), False, shard, tuple(options))


CASES = [
    # GUI toolkits: a window opened under Xvfb and closed
    driver("pyqt5_widgets", 0, display=True),
    driver("gtk3_window", 1, display=True),
    # the scientific stack above NumPy
    driver("pandas_frame", 0),
    driver("sklearn_fit", 1),
    driver("sympy_algebra", 2),
    driver("networkx_graph", 2),
    # web frameworks and servers: one request on 127.0.0.1, then stopped
    driver("flask_server", 0),
    driver("bottle_server", 1),
    driver("tornado_server", 2),
    driver("aiohttp_server", 3),
    driver("twisted_server", 3),
    # C extensions and cffi
    driver("cffi_abi", 0),
    driver("psutil_proc", 1),
    driver("msgpack_roundtrip", 2),
    driver("compression", 3),
    driver("ujson_fast", 0),
    driver("regex_unicode", 1),
    driver("pydantic_models", 2),
    # plugins and metadata: entry points, registries, bundled templates
    driver("setuptools_setup", 0),
    driver("pluggy_hooks", 1),
    driver("stevedore_plugins", 2),
    driver("sqlalchemy_orm", 3),
    driver("alembic_migration", 2),
    driver("jsonschema_validate", 0),
    driver("mako_templates", 1),
    # The project's conf.py, written at run time, names the extensions
    # and the theme; the theme's own theme.conf names its Pygments style
    # module. Nothing at build time says which of Sphinx's extensions and
    # which theme modules a project will name.
    driver("sphinx_project", 3,
           options=["--hidden-import", "sphinx.ext.napoleon",
                    "--hidden-import", "alabaster.support"]),
    # whole applications installed as console scripts
    console("pytest-3", "/usr/bin/pytest-3",
            ["-qq", "-p", "no:cacheprovider", "test_sample.py"], 0),
    console("black", "/usr/bin/black",
            ["-q", "--code", "def f(x   ):\n    return [  x,1 ,\n      2]\n"], 1),
    console("isort", "/usr/bin/isort", ["--stdout", "unsorted.py"], 2),
    # pylint hands its checkers' directory (__path__[0]) to a function of
    # another module that lists its argument: following paths through calls
    # across modules made every build several times slower, so the listed
    # packages are named. astroid maps a file to its module by the
    # __init__.py files above it, so the whole of pylint lies on disk, and
    # it parses the sources of the standard library modules the linted
    # file imports, which depend on the input, not on the application.
    console("pylint", "/usr/bin/pylint",
            ["--exit-zero", "--score=n", "--persistent=n",
             "--load-plugins=pylint.extensions.docparams", "unsorted.py"], 3,
            options=["--on-disk", "pylint",
                     "--collect-submodules", "pylint.checkers",
                     "--collect-submodules", "pylint.reporters",
                     "--on-disk", "collections", "--on-disk", "re",
                     "--on-disk", "json"]),
    console("flask", "/usr/bin/flask", ["--app", "webapp", "routes", "--sort", "rule"], 3),
]

ASIDE = [
    driver("pyside2_widgets", 0, display=True),
    driver("gevent_server", 0),
    driver("openpyxl_workbook", 0),
    driver("paramiko_keys", 0),
    driver("coverage_report", 0),
]


# Cases no collection method finds everything for yet: each still runs its
# unfrozen script (which must work), and its packed runs are reported as
# skipped with the reason and the option that makes it work today.
KNOWN_FAILURES = {}
