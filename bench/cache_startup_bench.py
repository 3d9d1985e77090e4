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

With --baseline-bootloader (a quenza-boot of an earlier commit), the same
application is also packed with that one, and the series adds:

  cached-warm-base  cached-warm with the baseline bootloader
  cached-cold       cached-warm with its cache entry removed before each
                    round (untimed): the first start, which unpacks, writes
                    durably and publishes
  cached-cold-base  cached-cold with the baseline bootloader

so that cached-warm / cached-warm-base is the cost of what a warm start
checks of its entry and cached-cold / cached-cold-base that of the first
start's writing, each against a baseline of the same run.

The check is a few microseconds, far below the spread of whole starts: with
--check-bench (the cache_check_bench of a -DQUENZA_BENCH=ON build) the check
is also timed in-process against warm starts of the same run.

Each figure is the median of --runs rounds (after --warmup) with the spread
(min-max) of the ratio to the round's own floor (or onedir).

Targets: cached-warm <= 1.05 x onedir; onefile-z6 <= 2 x floor; the check
<= 0.03 x a warm start (cache_check_bench).

Usage: bench/cache_startup_bench.py [--python PYTHON]... [--runs 40] [--warmup 3]
           [--bootloader PATH] [--baseline-bootloader PATH] [--script PATH]
           [--check-bench PATH] [--smoke]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from bench_common import add_smoke_option, figures_unless, interpreters

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HELLO = 'print("Hello, world!")\n'


def default_pythons():
    # pyenv's 3.8 to 3.12, or this interpreter on a machine without pyenv.
    return interpreters()


def build(python, work, mode_args, name, script, bootloader=None):
    dist = os.path.join(work, name)
    chosen = ["--bootloader", bootloader] if bootloader else []
    subprocess.run([os.path.join(SOURCE_DIR, "quenza"), "build", "--python", python, "--name", "hello",
                    "--distpath", dist, script] + mode_args + chosen,
                   check=True, capture_output=True)
    exe = os.path.join(dist, "hello")
    return os.path.join(exe, "hello") if os.path.isdir(exe) else exe


def timed(argv, env):
    start = time.perf_counter()
    done = subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit("%s failed (exit status %d):\n%s" % (argv[0], done.returncode, done.stderr.decode()))
    return seconds


def entry_files(cache):
    """How many files the one cache entry under cache holds."""
    count = 0
    for _, _, files in os.walk(cache):
        count += len(files)
    return count


def spread(values):
    return "%.3f (%.3f-%.3f)" % (statistics.median(values), min(values), max(values))


def bench_one(python, runs, warmup, bootloader, baseline, script, check_bench):
    work = tempfile.mkdtemp(prefix="qnz-cache-bench-")
    try:
        # An application of its own may need site's search paths.
        floor_flags = ["-I"]
        if script is None:
            script = os.path.join(work, "hello.py")
            floor_flags = ["-I", "-S"]
            with open(script, "w") as f:
                f.write(HELLO)
        env = dict(os.environ, XDG_CACHE_HOME=os.path.join(work, "cache"), TMPDIR=work)
        cached = ["--onefile", "--onefile-cache"]
        commands = {
            "floor": [python] + floor_flags + [script],
            "onedir": [build(python, work, ["--onedir"], "onedir", script, bootloader)],
            "onefile": [build(python, work, ["--onefile"], "onefile", script, bootloader)],
            "onefile-z6": [build(python, work, ["--onefile", "--compress", "6"], "z6", script,
                                 bootloader)],
            "cached-warm": [build(python, work, cached, "cached", script, bootloader)],
        }
        # Each cached case has a cache of its own (the two bootloaders'
        # applications share a digest); a cold one's is emptied before each
        # of its starts.
        caches = {"cached-warm": env["XDG_CACHE_HOME"]}
        if baseline:
            base_exe = build(python, work, cached + ["--bootloader", baseline], "base", script)
            commands["cached-warm-base"] = [base_exe]
            commands["cached-cold"] = commands["cached-warm"]
            commands["cached-cold-base"] = [base_exe]
            for name in ("cached-warm-base", "cached-cold", "cached-cold-base"):
                caches[name] = os.path.join(work, name)
        times = {name: [] for name in commands}
        for round_number in range(warmup + runs):
            for name, argv in commands.items():
                if "-cold" in name:
                    shutil.rmtree(caches[name], ignore_errors=True)
                seconds = timed(argv, dict(env, XDG_CACHE_HOME=caches.get(name, env["XDG_CACHE_HOME"])))
                if round_number >= warmup:
                    times[name].append(seconds)
        print("\n%s (%d rounds, %d files in the cache entry)"
              % (python, runs, entry_files(caches["cached-warm"])))
        floor = times["floor"]
        for name, values in times.items():
            ratios = [v / f for v, f in zip(values, floor)]
            print("  %-12s %8.2f ms   / floor %s" % (name, 1000 * statistics.median(values), spread(ratios)))
        warm = [c / o for c, o in zip(times["cached-warm"], times["onedir"])]
        z6 = [z / f for z, f in zip(times["onefile-z6"], floor)]
        print("  cached-warm / onedir: %s (target <= 1.05)" % spread(warm))
        print("  onefile-z6 / floor:   %s (target <= 2)" % spread(z6))
        if baseline:
            for kind in ("warm", "cold"):
                pairs = zip(times["cached-%s" % kind], times["cached-%s-base" % kind])
                print("  cached-%s / cached-%s-base: %s"
                      % (kind, kind, spread([n / b for n, b in pairs])))
        if check_bench:
            apps = os.path.join(caches["cached-warm"], "quenza", "apps")
            entry = os.path.join(apps, os.listdir(apps)[0])
            timing = subprocess.run([check_bench, commands["cached-warm"][0], entry,
                                     "--rounds", str(runs)],
                                    env=env, check=True, capture_output=True, text=True)
            print(timing.stdout, end="")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--python", action="append", default=[])
    parser.add_argument("--runs", type=int, default=40)
    parser.add_argument("--warmup", type=int, default=3)
    parser.add_argument("--bootloader", default=os.environ.get("QUENZA_BOOT"))
    parser.add_argument("--baseline-bootloader", metavar="PATH",
                        help="a quenza-boot to compare the cached starts against")
    parser.add_argument("--script", metavar="PATH", help="the application (default: hello)")
    parser.add_argument("--check-bench", metavar="PATH",
                        help="cache_check_bench, to time the check of the entry in-process")
    add_smoke_option(parser)
    args = parser.parse_args()
    script = os.path.abspath(args.script) if args.script else None
    pythons = args.python or default_pythons()
    if args.smoke:
        args.runs, args.warmup, pythons = 1, 0, pythons[-1:]
    with figures_unless(args.smoke, "cache_startup_bench"):
        for python in pythons:
            bench_one(python, args.runs, args.warmup, args.bootloader, args.baseline_bootloader,
                      script, args.check_bench)


if __name__ == "__main__":
    sys.exit(main())
