#!/usr/bin/env python3
"""Build times of a 15-module standard-library application, against
zipapp and pex (Debian's python3-pex; its column is left out when it is
not installed), interleaved round by round:

  quenza cold      an empty build cache: everything scanned and compiled
                   (the interpreter's own __pycache__ files still count)
  quenza first     a first build of this application with a cache that a
                   build of another application filled (the library's
                   modules are known, the application's own are not)
  quenza rebuild   nothing changed since the last build
  zipapp           python -m zipapp of the sources
  pex              pex -D SOURCES -e main

Targets: rebuild < 1 s; a first build of the application <= pex's time.

Usage: bench/build_bench.py [--python PYTHON] [--runs 5] [--bootloader PATH]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

from bench_common import (QUENZA, add_smoke_option, default_bootloader,
                          figures_unless, format_row, interleaved, ratios,
                          spawn)

DEBIAN_PYTHON = "/usr/bin/python3.11"
PEX_MODULE = "pex.bin.pex"

# A small command-line tool of 15 modules using common parts of the
# standard library; main.py imports them all.
APP = {
    "main.py": "import argparse\nfrom tool import cli\n"
               "if __name__ == '__main__':\n    cli.main()\n",
    "tool/__init__.py": "",
    "tool/cli.py": "import argparse, logging, sys\n"
                   "from . import report, store, fetch, config\n"
                   "def main():\n    p = argparse.ArgumentParser()\n"
                   "    p.parse_args([])\n    print(report.render({}))\n",
    "tool/report.py": "import json, textwrap\nfrom . import fmt\n"
                      "def render(d):\n    return fmt.wrap(json.dumps(d))\n",
    "tool/fmt.py": "import textwrap, string\n"
                   "def wrap(t):\n    return textwrap.fill(t)\n",
    "tool/store.py": "import sqlite3, csv, pathlib\nfrom . import model\n",
    "tool/model.py": "import dataclasses, enum, typing\n"
                     "@dataclasses.dataclass\nclass Item:\n    name: str\n",
    "tool/fetch.py": "import urllib.parse, http.client, hashlib\n"
                     "from . import retry\n",
    "tool/retry.py": "import time, random, functools\n",
    "tool/config.py": "import configparser, os\nfrom . import paths\n",
    "tool/paths.py": "import os.path, tempfile, shutil\n",
    "tool/dates.py": "import datetime, calendar\n",
    "tool/text.py": "import re, unicodedata, difflib\nfrom . import dates\n",
    "tool/compress.py": "import zlib, gzip, zipfile\nfrom . import text\n",
    "tool/jobs.py": "import concurrent.futures, queue, threading\n"
                    "from . import compress\n",
}
APP["tool/cli.py"] += "from . import jobs\n"
OTHER_APP = {"other.py": "import json, argparse, logging, sqlite3, csv\n"
                         "import urllib.parse, http.client, datetime\n"
                         "import configparser, zipfile, concurrent.futures\n"
                         "import unicodedata, difflib, dataclasses\n"}


def write_tree(root, files):
    for relative, text in files.items():
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


def has_pex(python):
    return subprocess.run([python, "-c", "import " + PEX_MODULE],
                          capture_output=True).returncode == 0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--python", default=DEBIAN_PYTHON
                        if os.path.exists(DEBIAN_PYTHON) else sys.executable)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--bootloader", default=default_bootloader())
    add_smoke_option(parser)
    args = parser.parse_args(argv)
    args.warmup = 0 if args.smoke else 1
    if args.smoke:
        args.runs = 1
    if not args.bootloader:
        raise SystemExit("no bootloader built: run scripts/build.sh")
    work = tempfile.mkdtemp(prefix="quenza-build-bench-")
    try:
        with figures_unless(args.smoke, "build_bench"):
            status = run(args, work)
        return 0 if args.smoke else status
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run(args, work):
    source = os.path.join(work, "app")
    write_tree(source, APP)
    write_tree(os.path.join(work, "other"), OTHER_APP)
    env = dict(os.environ)
    caches = {name: os.path.join(work, "cache-" + name)
              for name in ("cold", "first", "rebuild")}

    def quenza(cache, script, distpath):
        argv = [args.python, QUENZA, "build", "--python", args.python,
                "--bootloader", args.bootloader, "--distpath",
                os.path.join(work, distpath), script]
        return lambda: spawn(argv, dict(env, XDG_CACHE_HOME=cache))[0]

    main_script = os.path.join(source, "main.py")
    other_script = os.path.join(work, "other", "other.py")
    commands = {
        "quenza cold": quenza(caches["cold"], main_script, "dist-cold"),
        "quenza first": quenza(caches["first"], main_script, "dist-first"),
        "quenza rebuild": quenza(caches["rebuild"], main_script,
                                 "dist-rebuild"),
        "zipapp": lambda: spawn([args.python, "-m", "zipapp", source, "-m",
                                 "main:__name__", "-o",
                                 os.path.join(work, "app.pyz")])[0],
    }
    if has_pex(args.python):
        commands["pex"] = lambda: spawn(
            [args.python, "-m", PEX_MODULE, "-D", source, "-e", "main",
             "-o", os.path.join(work, "app.pex"), "--disable-cache"])[0]
    else:
        print("pex: not installed for %s (apt-get install python3-pex); "
              "its column is left out" % args.python)
    fill_first = quenza(caches["first"], other_script, "dist-other")
    quenza(caches["rebuild"], main_script, "dist-rebuild")()

    def before(name):
        if name == "quenza cold":
            shutil.rmtree(caches["cold"], ignore_errors=True)
        elif name == "quenza first":
            shutil.rmtree(caches["first"], ignore_errors=True)
            fill_first()

    times = interleaved(commands, args.runs, warmup=args.warmup,
                        before=before)
    if not os.path.isfile(os.path.join(work, "dist-rebuild", "main")):
        raise SystemExit("the quenza build failed")
    baseline = "pex" if "pex" in times else "zipapp"
    ratio = ratios(times, baseline)
    print("%s: %d rounds; ratio to %s, min-max in ()"
          % (args.python, args.runs, baseline))
    targets = {"quenza first": 1.0 if baseline == "pex" else None}
    for name, values in times.items():
        print(format_row(name, values, ratio[name], targets.get(name)))
    rebuild = sorted(times["quenza rebuild"])[len(times["quenza rebuild"]) // 2]
    print("  rebuild under 1 s: %s" % ("met" if rebuild < 1 else "MISSED"))
    missed = rebuild >= 1 or (baseline == "pex" and
                              ratio["quenza first"][1] > 1.0)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
