#!/usr/bin/env python3
"""What tracing costs a run: each workload run plainly (`python SCRIPT`,
the baseline), under the recorder alone (the interpreter with the audit
hook installed, as `quenza trace` starts it) and through the whole
`quenza trace` command (the packer's start, the run, merging and writing
NAME.trace.toml), interleaved round by round, with min / median / max of
the ratio to the plain run of the same round.

Workloads: hello (start-up alone), imports (about 250 standard-library
modules), files (2,000 small files opened and 50 directories listed, each
an event the hook sorts), subprocess (four children of the same
interpreter, each traced and written).

Usage: bench/trace_bench.py [--python PYTHON] [--runs 20] [--warmup 2]
"""

import argparse
import os
import shutil
import sys
import tempfile

import bench_common

sys.path.insert(0, os.path.join(bench_common.SOURCE_DIR, "packer"))
from quenza.command import trace  # noqa: E402

WORKLOADS = {
    "hello": "print('hello')\n",
    "imports": (
        "import asyncio, email.mime.multipart, http.client, xml.dom.minidom\n"
        "import unittest, decimal, json, csv, sqlite3, logging.handlers\n"
        "import argparse, tarfile, zipfile, urllib.request, concurrent.futures\n"
        "import pydoc, difflib, statistics, fractions, ipaddress, uuid\n"
        "import sys; print(len(sys.modules))\n"),
    "files": (
        "import os\n"
        "HERE = os.path.dirname(os.path.abspath(__file__))\n"
        "total = 0\n"
        "for d in range(50):\n"
        "    folder = os.path.join(HERE, 'data', str(d))\n"
        "    for name in sorted(os.listdir(folder)):\n"
        "        with open(os.path.join(folder, name)) as f:\n"
        "            total += len(f.read())\n"
        "print(total)\n"),
    "subprocess": (
        "import subprocess, sys\n"
        "for n in range(4):\n"
        "    subprocess.run([sys.executable, '-c', 'import json'], check=True)\n"
        "print('done')\n"),
}


def make_workload(work, name, text):
    folder = os.path.join(work, name)
    os.makedirs(folder)
    # Not NAME.py: the subprocess workload would import itself.
    script = os.path.join(folder, "run_" + name + ".py")
    with open(script, "w") as f:
        f.write(text)
    if name == "files":
        for d in range(50):
            os.makedirs(os.path.join(folder, "data", str(d)))
            for n in range(40):
                with open(os.path.join(folder, "data", str(d), "%d.txt" % n),
                          "w") as f:
                    f.write("x" * 100)
    return folder, script


def commands(python, folder, script, records):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("PYTHON", "_QUENZA"))}
    recorder_env = dict(env, PYTHONPATH=trace.RECORDER_DIR)
    recorder_env[trace.DIRECTORY_VARIABLE] = records
    recorder_env[trace.ROOT_VARIABLE] = folder
    bootstrap = trace.BOOTSTRAP % trace.RECORDER_DIR
    quenza = [sys.executable, bench_common.QUENZA, "trace", "--python",
              python, "--name", "bench", "--", script]
    return {
        "plain": lambda: checked([python, script], env, folder),
        "recorder": lambda: checked([python, "-c", bootstrap, script],
                                    recorder_env, folder),
        "quenza trace": lambda: checked(quenza, env, folder),
    }


def checked(argv, env, folder):
    seconds, status = bench_common.spawn(argv, env=env, cwd=folder)
    if status != 0:
        raise SystemExit("%s ended with status %d" % (" ".join(argv), status))
    return seconds


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--python", default="/usr/bin/python3.11")
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--warmup", type=int, default=2)
    args = parser.parse_args(argv)
    work = tempfile.mkdtemp(prefix="quenza-trace-bench-")
    try:
        records = os.path.join(work, "records")
        os.makedirs(records)

        def before(name):
            # Each run starts from nothing recorded: no file to merge with.
            for leftover in os.listdir(records):
                os.unlink(os.path.join(records, leftover))
            for folder in os.listdir(work):
                path = os.path.join(work, folder, "bench.trace.toml")
                if os.path.exists(path):
                    os.unlink(path)

        print("python %s, %d rounds after %d warm-up; seconds are medians"
              % (args.python, args.runs, args.warmup))
        for name, text in WORKLOADS.items():
            folder, script = make_workload(work, name, text)
            times = bench_common.interleaved(
                commands(args.python, folder, script, records), args.runs,
                args.warmup, before)
            for command, (low, median, high) in bench_common.ratios(
                    times, "plain").items():
                seconds = sorted(times[command])[len(times[command]) // 2]
                print("%-10s %-13s %7.3f s  x%.2f (min %.2f, max %.2f)"
                      % (name, command, seconds, median, low, high))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
