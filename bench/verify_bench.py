#!/usr/bin/env python3
"""What QUENZA_VERIFY=1 costs a one-file start: hello.py packed once, started
in one interleaved series plain and with QUENZA_VERIFY=1 (every entry read,
inflated and hashed with SHA-256 before anything is unpacked), medians over
--runs rounds after --warmup rounds, and the difference per start with its
ratio to the plain start of the same run.

Usage: bench/verify_bench.py [--python PYTHON] [--runs 40] [--warmup 3]
       [--bootloader PATH]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

from bench_common import add_smoke_option, figures_unless

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HELLO = "print('hello')\n"


def start(exe, env):
    began = time.perf_counter()
    subprocess.run([exe], env=env, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - began


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--python", default="/usr/bin/python3.11")
    parser.add_argument("--runs", type=int, default=40)
    parser.add_argument("--warmup", type=int, default=3)
    parser.add_argument("--bootloader",
                        default=os.path.join(SOURCE_DIR, "build", "release", "quenza-boot"))
    add_smoke_option(parser)
    args = parser.parse_args(argv)
    if args.smoke:
        args.runs, args.warmup = 1, 0
    with figures_unless(args.smoke, "verify_bench"):
        measure(args)
    return 0


def measure(args):
    with tempfile.TemporaryDirectory(prefix="quenza-verify-bench-") as work:
        script = os.path.join(work, "hello.py")
        with open(script, "w") as f:
            f.write(HELLO)
        subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "quenza"), "build", "-q",
                        "--python", args.python, "--bootloader", args.bootloader,
                        "--distpath", os.path.join(work, "dist"), script],
                       check=True, stdout=subprocess.DEVNULL)
        exe = os.path.join(work, "dist", "hello")
        plain = {k: v for k, v in os.environ.items() if not k.startswith("QUENZA_")}
        verify = dict(plain, QUENZA_VERIFY="1")
        times = {"plain": [], "verify": []}
        for round_number in range(args.warmup + args.runs):
            for name, env in (("plain", plain), ("verify", verify)):
                elapsed = start(exe, env)
                if round_number >= args.warmup:
                    times[name].append(elapsed)
        size = os.path.getsize(exe)
    medians = {k: statistics.median(v) for k, v in times.items()}
    spread = {k: (min(v), max(v)) for k, v in times.items()}
    print("hello one-file, %.1f MB, %s, %d rounds" % (size / 1e6, args.python, args.runs))
    for name in ("plain", "verify"):
        print("  %-6s median %6.1f ms  (%.1f-%.1f)" % (name, medians[name] * 1e3,
                                                   spread[name][0] * 1e3, spread[name][1] * 1e3))
    extra = medians["verify"] - medians["plain"]
    print("  QUENZA_VERIFY=1 adds %.1f ms per start: %.2f x the plain start"
          % (extra * 1e3, medians["verify"] / medians["plain"]))


if __name__ == "__main__":
    sys.exit(main())
