#!/usr/bin/env python3
"""Importing many generated modules from a PYZ, against CPython importing
the same modules from .pyc files on disk.

Each run is a fresh `python -I -S` that imports --modules small modules
(a few functions and a class each, in packages of 50) and exits:

  pyc         the sources with their __pycache__ .pyc files (CPython's
              usual path: a stat of the source, then the .pyc read)
  sourceless  .pyc files alone, where the sources would be
  pyz         one PYZ read by the packer's own bootstrap importer

The three run interleaved; the ratio of pyz to pyc is taken in each round.
Target: pyz / pyc <= 0.70.

Usage: bench/import_bench.py [--python PYTHON]... [--modules 2000]
       [--runs 15]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

from bench_common import (SOURCE_DIR, add_smoke_option, figures_unless,
                          format_row, interleaved, interpreters, ratios, spawn)

TARGET = 0.70
MODULE = '''\
"""Generated module {n}."""
import sys

VALUE = {n}
NAMES = ("a{n}", "b{n}", "c{n}")


def twice(x):
    return 2 * x + VALUE


class Thing{n}:
    def __init__(self, x):
        self.x = x

    def value(self):
        return twice(self.x)
'''

PYZ_RUNNER = r"""
import marshal, sys, types
home, bootstrap, item, count = sys.argv[1:5]
sys._ZEBPASS = home
module = types.ModuleType("qnz_bootstrap")
sys.modules["qnz_bootstrap"] = module
with open(bootstrap, "rb") as f:
    exec(marshal.loads(f.read()), module.__dict__)
sys.path.append(item)
for n in range(int(count)):
    __import__("pkg%d.mod%d" % (n // 50, n))
"""

DISK_RUNNER = r"""
import sys
sys.path.append(sys.argv[1])
for n in range(int(sys.argv[2])):
    __import__("pkg%d.mod%d" % (n // 50, n))
"""


def generate(python, work, count):
    """The three layouts of ``count`` modules under ``work``, compiled by
    ``python`` (it runs a helper so that the code is that version's)."""
    helper = os.path.join(work, "make.py")
    with open(helper, "w") as f:
        f.write(MAKER)
    subprocess.run([python, helper, SOURCE_DIR, work, str(count)],
                   check=True)


# Runs under the measured interpreter: writes sources, .pyc files, the
# sourceless tree and the PYZ with the packer's own code.
MAKER = r"""
import compileall, marshal, os, py_compile, shutil, sys
source_dir, work, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
sys.path.insert(0, os.path.join(source_dir, "packer"))
from quenza.compiled import pyz
from quenza.compiled.compiler import bootstrap_code
TEMPLATE = %r
tree = os.path.join(work, "pyc")
modules = []
for n in range(count):
    package = "pkg%%d" %% (n // 50)
    directory = os.path.join(tree, package)
    if not os.path.isdir(directory):
        os.makedirs(directory)
        with open(os.path.join(directory, "__init__.py"), "w") as f:
            f.write("")
        modules.append((package, True, compile("", package + "/__init__.py",
                                               "exec")))
    text = TEMPLATE.format(n=n)
    with open(os.path.join(directory, "mod%%d.py" %% n), "w") as f:
        f.write(text)
    name = "%%s.mod%%d" %% (package, n)
    modules.append((name, False, compile(text, name.replace(".", "/") + ".py",
                                         "exec")))
compileall.compile_dir(tree, quiet=1)
sourceless = os.path.join(work, "sourceless")
compileall.compile_dir(tree, quiet=1, legacy=True, ddir=None)
shutil.copytree(tree, sourceless, ignore=shutil.ignore_patterns(
    "*.py", "__pycache__"))
for top, dirs, names in os.walk(tree):
    for name in names:
        if name.endswith(".pyc") and "__pycache__" not in top:
            os.unlink(os.path.join(top, name))
with open(os.path.join(work, "archive"), "wb") as f:
    f.write(b"\0" * 4096)
    f.write(pyz.build_pyz(modules))
with open(os.path.join(work, "bootstrap.code"), "wb") as f:
    f.write(marshal.dumps(bootstrap_code()))
""" % MODULE


def measure(python, args):
    work = tempfile.mkdtemp(prefix="quenza-import-bench-")
    try:
        generate(python, work, args.modules)
        home = os.path.join(work, "home")
        os.mkdir(home)
        count = str(args.modules)
        commands = {
            "pyc": [python, "-I", "-S", "-c", DISK_RUNNER,
                    os.path.join(work, "pyc"), count],
            "sourceless": [python, "-I", "-S", "-c", DISK_RUNNER,
                           os.path.join(work, "sourceless"), count],
            "pyz": [python, "-I", "-S", "-c", PYZ_RUNNER, home,
                    os.path.join(work, "bootstrap.code"),
                    os.path.join(work, "archive") + "?4096", count],
        }
        for name, argv in commands.items():
            _, status = spawn(argv)
            if status != 0:
                raise SystemExit("%s: the %s run failed" % (python, name))
        times = interleaved(
            {name: (lambda argv=argv: spawn(argv)[0])
             for name, argv in commands.items()}, args.runs, warmup=args.warmup)
        return times
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--python", action="append")
    parser.add_argument("--modules", type=int, default=2000)
    parser.add_argument("--runs", type=int, default=15)
    add_smoke_option(parser)
    args = parser.parse_args(argv)
    args.warmup = 2
    pythons = args.python or interpreters()
    if args.smoke:
        args.modules, args.runs, args.warmup, pythons = 20, 1, 0, pythons[-1:]
    missed = []
    with figures_unless(args.smoke, "import_bench"):
        for python in pythons:
            times = measure(python, args)
            ratio = ratios(times, "pyc")
            print("%s: %d modules, %d rounds; ratio to pyc, min-max in ()"
                  % (python, args.modules, args.runs))
            for name, values in times.items():
                print(format_row(name, values, ratio[name],
                                 TARGET if name == "pyz" else None))
            if ratio["pyz"][1] > TARGET:
                missed.append(python)
    return 1 if missed and not args.smoke else 0


if __name__ == "__main__":
    sys.exit(main())
