#!/usr/bin/env python3
"""Start-up of a one-file application against its onedir build, for a real
application whose payload depends on what collection follows: the requests
driver of tests/apps (requests, urllib3, idna, certifi, chardet,
charset_normalizer), packed by Debian's Python with no options.

Each start of a one-file executable unpacks its payload, so its start-up
grows with what it carries; a onedir build starts in place. The ratio of
one-file to onedir, round by round in one interleaved series, says what the
payload costs at each start. With --baseline SOURCE (another checkout of
quenza, e.g. `git archive main | tar -x -C DIR`), the same application is
also packed by that tree's packer and timed in the same series, so that the
two payloads are compared under the same machine load.

Usage: bench/payload_bench.py [--python /usr/bin/python3.11] [--baseline DIR]
       [--runs 30] [--warmup 3] [--bootloader PATH] [--keep]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

import bench_common

SOURCE_DIR = bench_common.SOURCE_DIR
APP = os.path.join(SOURCE_DIR, "tests", "apps", "drivers", "requests_stack.py")
INPUTS = os.path.join(SOURCE_DIR, "tests", "apps", "inputs")


def build(source, python, bootloader, mode, distpath):
    """Packs APP with the packer of checkout ``source``; the executable."""
    command = [sys.executable, os.path.join(source, "quenza"), "build", "-q",
               "--" + mode, "--python", python, "--bootloader", bootloader,
               "--distpath", distpath, "--name", "app", APP]
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return os.path.join(distpath, "app") if mode == "onefile" else \
        os.path.join(distpath, "app", "app")


def size(path, mode):
    if mode == "onefile":
        return os.path.getsize(path)
    top = os.path.dirname(path)
    return sum(os.path.getsize(os.path.join(d, n))
               for d, _, names in os.walk(top) for n in names
               if not os.path.islink(os.path.join(d, n)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--python", default="/usr/bin/python3.11")
    parser.add_argument("--baseline", metavar="SOURCE",
                        help="another quenza checkout to compare with")
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--warmup", type=int, default=3)
    parser.add_argument("--bootloader", default=bench_common.default_bootloader())
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    if not os.access(args.python, os.X_OK) or subprocess.run(
            [args.python, "-c", "import requests"],
            capture_output=True).returncode != 0:
        print("skipped: %s with requests is needed" % args.python)
        return 77
    if not args.bootloader:
        print("skipped: no built quenza-boot (build/release)")
        return 77
    scratch = tempfile.mkdtemp(prefix="quenza-payload-bench-")
    try:
        trees = [("this", SOURCE_DIR)]
        if args.baseline:
            trees.append(("baseline", os.path.abspath(args.baseline)))
        commands = {}
        for label, source in trees:
            for mode in ("onedir", "onefile"):
                exe = build(source, args.python, args.bootloader, mode,
                            os.path.join(scratch, label, mode))
                print("%-8s %-7s %6.1f MB" % (label, mode,
                                              size(exe, mode) / 1e6))
                commands["%s %s" % (label, mode)] = \
                    (lambda exe=exe: bench_common.spawn([exe], cwd=INPUTS)[0])
        times = bench_common.interleaved(commands, args.runs, args.warmup)
        for label, _ in trees:
            ratio = bench_common.ratios(
                {k: v for k, v in times.items() if k.startswith(label)},
                label + " onedir")
            print("%s: one-file against onedir of the same packer" % label)
            for mode in ("onedir", "onefile"):
                name = "%s %s" % (label, mode)
                print(bench_common.format_row(name, times[name], ratio[name]))
    finally:
        if args.keep:
            print("kept", scratch)
        else:
            shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
