#!/usr/bin/env python3
"""One-file sizes of every application of both app tables (tests/apps/
cases.py and cases2.py, with its ASIDE list), packed by two packers: this
checkout's ("after") and that of an earlier commit ("before", checked out
with `git worktree add` into a temporary directory, removed afterwards).

Both packers get the same interpreter (Debian's python3.11, as the tables
use) and the same bootloader, so that what differs is what the packer puts
in the payload. A case's options (cases2's sphinx_project, pylint) are
passed to both. A build that fails is shown as such and does not stop the
others.

Usage: bench/size_table.py [--before 6790fba] [--python /usr/bin/python3.11]
       [--bootloader PATH] [--jobs 4] [--cases a,b] [--smoke]
"""

import argparse
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile

import bench_common

SOURCE_DIR = bench_common.SOURCE_DIR
APPS = os.path.join(SOURCE_DIR, "tests", "apps")


def table_cases():
    """[(table, case)] of cases.py's CASES and cases2.py's CASES and ASIDE."""
    sys.path.insert(0, APPS)
    import cases
    import cases2
    return ([("cases", c) for c in cases.CASES] +
            [("cases2", c) for c in cases2.CASES] +
            [("cases2 aside", c) for c in cases2.ASIDE])


def build_size(source, case, python, bootloader, scratch):
    """The one-file executable's size in bytes as packed by the packer of
    checkout ``source``; the error text when the build fails."""
    distpath = tempfile.mkdtemp(dir=scratch)
    command = [sys.executable, os.path.join(source, "quenza"), "build", "-q", "--onefile",
               "--name", case.name, "--distpath", distpath, "--python", python,
               "--bootloader", bootloader] + list(case.options) + [case.script]
    done = subprocess.run(command, capture_output=True, text=True, cwd=distpath)
    try:
        if done.returncode != 0:
            return (done.stderr.strip().splitlines() or ["exit %d" % done.returncode])[-1]
        return os.path.getsize(os.path.join(distpath, case.name))
    finally:
        shutil.rmtree(distpath, ignore_errors=True)


def checked_out(revision, scratch):
    """A worktree of ``revision`` under ``scratch`` (removed by the caller
    with remove_worktree)."""
    path = os.path.join(scratch, "before")
    subprocess.run(["git", "-C", SOURCE_DIR, "worktree", "add", "--detach", "-q", path,
                    revision], check=True)
    return path


def remove_worktree(path):
    subprocess.run(["git", "-C", SOURCE_DIR, "worktree", "remove", "--force", path],
                   check=False)


def megabytes(value):
    return "%.1f MB" % (value / 1e6) if isinstance(value, int) else "failed"


def print_table(rows, revision):
    print("| table | application | before (%s) | after | after / before |" % revision)
    print("|---|---|---|---|---|")
    for table, name, before, after in rows:
        change = "%.2f" % (after / before) if isinstance(before, int) and \
            isinstance(after, int) else "-"
        print("| %s | %s | %s | %s | %s |" % (
            table, name, megabytes(before), megabytes(after), change))
    for table, name, before, after in rows:
        for label, value in (("before", before), ("after", after)):
            if not isinstance(value, int):
                print("%s %s: %s" % (name, label, value), file=sys.stderr)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--before", default="6790fba", help="the earlier commit")
    parser.add_argument("--python", default="/usr/bin/python3.11")
    parser.add_argument("--bootloader", default=os.environ.get("QUENZA_BOOT") or
                        bench_common.default_bootloader())
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--cases", help="only these cases (comma-separated)")
    bench_common.add_smoke_option(parser)
    args = parser.parse_args(argv)
    args.bootloader = args.bootloader and os.path.abspath(args.bootloader)
    reason = bench_common.skip_reason(args.python, args.bootloader)
    if reason:
        print("skipped: " + reason)
        return 77
    chosen = table_cases()
    if args.cases:
        chosen = [(t, c) for t, c in chosen if c.name in args.cases.split(",")]
    if args.smoke:
        # the smallest case, packed by this packer twice: the script's own
        # paths, not the tables, are what the tests keep working
        chosen = [(t, c) for t, c in chosen if c.name == "stdlib_features"]
    scratch = tempfile.mkdtemp(prefix="quenza-size-table-")
    before = None
    try:
        before = SOURCE_DIR if args.smoke else checked_out(args.before, scratch)
        with bench_common.figures_unless(args.smoke, "size_table"), \
                concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            futures = [(table, case.name,
                        pool.submit(build_size, before, case, args.python, args.bootloader,
                                    scratch),
                        pool.submit(build_size, SOURCE_DIR, case, args.python,
                                    args.bootloader, scratch))
                       for table, case in chosen]
            rows = [(t, n, b.result(), a.result()) for t, n, b, a in futures]
            print_table(rows, args.before)
            if args.smoke and not all(isinstance(r[3], int) for r in rows):
                raise RuntimeError("a build failed")
    finally:
        if before and before != SOURCE_DIR:
            remove_worktree(before)
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
