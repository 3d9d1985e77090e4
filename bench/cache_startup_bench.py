#!/usr/bin/env python3
"""Start-up of a packaged hello-world with and without unpacking, for the
bootloader's side of the speed work: how close a warm --onefile-cache start
comes to onedir, and a --compress 6 one-file start to the floor.

Packs hello with `./quenza build` for each --python (default: every CPython
3.8-3.12 under pyenv) and times, in one interleaved series:

  floor        python -I -S hello.py
  onedir       --onedir
  onefile      --onefile (defaults: libraries stored)
  onefile-z6   --onefile --compress 6
  cached-warm  --onefile --onefile-cache, after one start has filled the cache

Each figure is the median of --runs rounds (after --warmup) with the spread
(min-max) of the ratio to the round's own floor (or onedir).

Targets: cached-warm <= 1.05 x onedir; onefile-z6 <= 2 x floor.

Usage: bench/cache_startup_bench.py [--python PYTHON]... [--runs 40] [--warmup 3]
"""

import argparse
import glob
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from bench_common import add_smoke_option, figures_unless

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HELLO = 'print("Hello, world!")\n'


def default_pythons():
    root = subprocess.run(["pyenv", "root"], capture_output=True, text=True).stdout.strip()
    found = []
    for minor in range(8, 13):
        found += sorted(glob.glob(os.path.join(root, "versions", "3.%d.*" % minor, "bin", "python3")))[-1:]
    return found


def build(python, work, mode_args, name, bootloader=None):
    dist = os.path.join(work, name)
    chosen = ["--bootloader", bootloader] if bootloader else []
    subprocess.run([os.path.join(SOURCE_DIR, "quenza"), "build", "--python", python, "--name", "hello",
                    "--distpath", dist, os.path.join(work, "hello.py")] + mode_args + chosen,
                   check=True, capture_output=True)
    exe = os.path.join(dist, "hello")
    return os.path.join(exe, "hello") if os.path.isdir(exe) else exe


def timed(argv, env):
    start = time.perf_counter()
    subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def spread(values):
    return "%.3f (%.3f-%.3f)" % (statistics.median(values), min(values), max(values))


def bench_one(python, runs, warmup, bootloader=None):
    work = tempfile.mkdtemp(prefix="qnz-cache-bench-")
    try:
        with open(os.path.join(work, "hello.py"), "w") as f:
            f.write(HELLO)
        env = dict(os.environ, XDG_CACHE_HOME=os.path.join(work, "cache"), TMPDIR=work)
        commands = {
            "floor": [python, "-I", "-S", os.path.join(work, "hello.py")],
            "onedir": [build(python, work, ["--onedir"], "onedir", bootloader)],
            "onefile": [build(python, work, ["--onefile"], "onefile", bootloader)],
            "onefile-z6": [build(python, work, ["--onefile", "--compress", "6"], "z6", bootloader)],
            "cached-warm": [build(python, work, ["--onefile", "--onefile-cache"], "cached",
                                  bootloader)],
        }
        times = {name: [] for name in commands}
        for round_number in range(warmup + runs):
            for name, argv in commands.items():
                seconds = timed(argv, env)
                if round_number >= warmup:
                    times[name].append(seconds)
        print("\n%s (%d rounds)" % (python, runs))
        floor = times["floor"]
        for name, values in times.items():
            ratios = [v / f for v, f in zip(values, floor)]
            print("  %-12s %8.2f ms   / floor %s" % (name, 1000 * statistics.median(values), spread(ratios)))
        warm = [c / o for c, o in zip(times["cached-warm"], times["onedir"])]
        z6 = [z / f for z, f in zip(times["onefile-z6"], floor)]
        print("  cached-warm / onedir: %s (target <= 1.05)" % spread(warm))
        print("  onefile-z6 / floor:   %s (target <= 2)" % spread(z6))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--python", action="append", default=[])
    parser.add_argument("--runs", type=int, default=40)
    parser.add_argument("--warmup", type=int, default=3)
    parser.add_argument("--bootloader", default=os.environ.get("QUENZA_BOOT"))
    add_smoke_option(parser)
    args = parser.parse_args()
    pythons = args.python or default_pythons()
    if args.smoke:
        args.runs, args.warmup, pythons = 1, 0, pythons[-1:]
    with figures_unless(args.smoke, "cache_startup_bench"):
        for python in pythons:
            bench_one(python, args.runs, args.warmup, args.bootloader)


if __name__ == "__main__":
    sys.exit(main())
