#!/usr/bin/env python3
"""Start-up of one-file applications against what they are measured by, in
one interleaved series, with each ratio held against its target:

  requests  one-file / onedir           <= 1.15  (tests/apps requests_stack)
  numpy     one-file / onedir           <= 1.15  (tests/apps numpy_linalg)
  hello     --compress 6 / stored       <= 1.5
  numpy     --compress 6 / stored       <= 1.2
  hello     100,000 entries in TMPDIR / empty TMPDIR  <= 1.1

Every application is packed by Debian's Python with no options but the
layout (and --compress 6 where named). A one-file start unpacks its payload
each time, so its start-up grows with what it carries; a onedir build
starts in place. Every one-file start gets a TMPDIR of its own (empty, or
holding --crowd plain files), so that what others leave in /tmp does not
move the figures.

Beside the ratios, `cp -a` of each onedir tree into TMPDIR and `rm -rf` of
the copy are timed in the same series: onedir + that copy is roughly what a
one-file start could cost if unpacking were as fast as the disk copies
files, the floor under the one-file / onedir ratio.

With --baseline SOURCE (another checkout of quenza, e.g. `git worktree add`
of an earlier commit) and/or --baseline-bootloader PATH, the applications
are also packed by that tree's packer and/or with that bootloader and
timed in the same series, with their ratios beside.

The process pins itself (and so every start) to --cpus, 0-3 by default, as
the targets are stated for 4 cores; ratios are round by round, medians with
min-max.

Usage: bench/payload_bench.py [--python /usr/bin/python3.11] [--baseline DIR]
       [--baseline-bootloader PATH] [--runs 40] [--warmup 3] [--bootloader PATH]
       [--cpus 0-3] [--crowd 100000] [--crowd-dirs 0] [--only requests,numpy,hello]
       [--keep] [--smoke]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

import bench_common

SOURCE_DIR = bench_common.SOURCE_DIR
DRIVERS = os.path.join(SOURCE_DIR, "tests", "apps", "drivers")
INPUTS = os.path.join(SOURCE_DIR, "tests", "apps", "inputs")
HELLO = 'print("hello")\n'

# application: (script, module it needs, builds: {case: options})
APPS = {
    "requests": (os.path.join(DRIVERS, "requests_stack.py"), "requests",
                 {"onedir": ["--onedir"], "onefile": ["--onefile"]}),
    "numpy": (os.path.join(DRIVERS, "numpy_linalg.py"), "numpy",
              {"onedir": ["--onedir"], "onefile": ["--onefile"],
               "onefile-z6": ["--onefile", "--compress", "6"]}),
    "hello": (None, None,
              {"onefile": ["--onefile"], "onefile-z6": ["--onefile", "--compress", "6"]}),
}
# (case, baseline case, target, what the ratio is); "crowded" is the hello
# one-file executable started with the crowded TMPDIR
TARGETS = [
    ("requests onefile", "requests onedir", 1.15, "one-file / onedir"),
    ("numpy onefile", "numpy onedir", 1.15, "one-file / onedir"),
    ("hello onefile-z6", "hello onefile", 1.5, "--compress 6 / stored"),
    ("numpy onefile-z6", "numpy onefile", 1.2, "--compress 6 / stored"),
    ("hello crowded", "hello onefile", 1.1, "crowded TMPDIR / empty"),
]


def build(source, python, bootloader, options, script, distpath):
    """Packs ``script`` with the packer of checkout ``source``; the
    executable."""
    command = [sys.executable, os.path.join(source, "quenza"), "build", "-q",
               "--python", python, "--bootloader", bootloader,
               "--distpath", distpath, "--name", "app"] + options + [script]
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, cwd=distpath)
    if "--onedir" in options:
        return os.path.join(distpath, "app", "app")
    return os.path.join(distpath, "app")


def size(path, onedir):
    if not onedir:
        return os.path.getsize(path)
    return sum(os.path.getsize(os.path.join(d, n))
               for d, _, names in os.walk(os.path.dirname(path)) for n in names
               if not os.path.islink(os.path.join(d, n)))


def crowd(directory, count, directories):
    """``count`` entries in ``directory``, named as no extraction directory
    is: empty files, the first ``directories`` of them directories."""
    os.makedirs(directory)
    for number in range(count):
        path = os.path.join(directory, "crowd-%06d" % number)
        if number < directories:
            os.mkdir(path)
        else:
            os.close(os.open(path, os.O_CREAT | os.O_WRONLY, 0o600))


def usable(python, module):
    return module is None or subprocess.run(
        [python, "-c", "import " + module], capture_output=True).returncode == 0


def cpu_list(text):
    cpus = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        cpus.update(range(int(low), int(high or low) + 1))
    return cpus


def commands_for(label, source, bootloader, args, scratch, tmpdirs):
    """{case name: callable timing one start} of every application packed
    by the packer of ``source``, named "LABEL APP CASE"."""
    commands = {}
    for app, (script, module, builds) in APPS.items():
        if app not in args.only:
            continue
        if script is None:
            script = os.path.join(scratch, "hello.py")
            with open(script, "w") as stream:
                stream.write(HELLO)
        for case, options in builds.items():
            distpath = os.path.join(scratch, label, app, case)
            os.makedirs(distpath)
            exe = build(source, args.python, bootloader, options, script, distpath)
            name = "%s %s %s" % (label, app, case)
            print("%-28s %7.1f MB" % (name, size(exe, case == "onedir") / 1e6))
            commands[name] = start_of(exe, tmpdirs["empty"])
            if case == "onedir":
                commands["%s %s copy" % (label, app)] = copy_of(
                    os.path.dirname(exe), tmpdirs["empty"])
            if app == "hello" and case == "onefile":
                commands["%s hello crowded" % label] = start_of(exe, tmpdirs["crowded"])
    return commands


def start_of(exe, tmpdir):
    env = dict(os.environ, TMPDIR=tmpdir)
    env.pop("QUENZA_DEBUG", None)

    def start():
        seconds, status = bench_common.spawn([exe], env=env, cwd=INPUTS)
        if status != 0:
            sys.exit("%s failed (exit status %d)" % (exe, status))
        return seconds
    return start


def copy_of(tree, tmpdir):
    target = os.path.join(tmpdir, "copy")
    argv = ["sh", "-c", 'cp -a "$0" "$1" && rm -rf "$1"', tree, target]
    return lambda: bench_common.spawn(argv)[0]


def report(times, labels):
    for label in labels:
        print("%s:" % label)
        for case, base, target, what in TARGETS:
            name, base_name = "%s %s" % (label, case), "%s %s" % (label, base)
            if name not in times or base_name not in times:
                continue
            ratio = bench_common.ratios({name: times[name], base_name: times[base_name]},
                                        base_name)
            print(bench_common.format_row(case + " (%s)" % what, times[name], ratio[name],
                                          target))
        for app in APPS:
            onedir, copy = "%s %s onedir" % (label, app), "%s %s copy" % (label, app)
            if onedir in times and copy in times:
                floor = [(o + c) / o for o, c in zip(times[onedir], times[copy])]
                low, middle, high = bench_common.spread(floor)
                print("  %-26s %8.2f ms  (onedir + copy) / onedir %.2f (%.2f-%.2f)" % (
                    app + " cp -a + rm -rf", bench_common.spread(times[copy])[1] * 1000,
                    middle, low, high))
        for name in sorted(times):
            if name.startswith(label + " ") and "copy" not in name:
                median = bench_common.spread(times[name])[1]
                print("  %-38s %8.2f ms" % (name[len(label) + 1:], median * 1000))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--python", default="/usr/bin/python3.11")
    parser.add_argument("--baseline", metavar="SOURCE",
                        help="another quenza checkout to compare with")
    parser.add_argument("--runs", type=int, default=40)
    parser.add_argument("--warmup", type=int, default=3)
    parser.add_argument("--bootloader", default=os.environ.get("QUENZA_BOOT") or
                        bench_common.default_bootloader())
    parser.add_argument("--baseline-bootloader", metavar="PATH",
                        help="the baseline's quenza-boot (by default --bootloader); "
                             "alone, this checkout's packer with that bootloader")
    parser.add_argument("--cpus", default="0-3", help="the cores to run on ('' for all)")
    parser.add_argument("--crowd", type=int, default=100000,
                        help="how many entries the crowded TMPDIR holds")
    parser.add_argument("--crowd-dirs", type=int, default=0,
                        help="how many of them are directories (another program's)")
    parser.add_argument("--only", default=",".join(APPS),
                        help="which applications (comma-separated)")
    parser.add_argument("--keep", action="store_true")
    bench_common.add_smoke_option(parser)
    args = parser.parse_args(argv)
    if args.smoke:
        args.runs, args.warmup, args.crowd, args.only = 1, 0, 100, "hello"
    args.only = args.only.split(",")
    reason = bench_common.skip_reason(args.python, args.bootloader)
    if reason:
        print("skipped: " + reason)
        return 77
    args.bootloader = os.path.abspath(args.bootloader)
    missing = [app for app in args.only if not usable(args.python, APPS[app][1])]
    for app in missing:
        print("skipped: %s without %s" % (app, APPS[app][1]))
    args.only = [app for app in args.only if app not in missing]
    if args.cpus:
        # Cores this process may not use are left out; with none left (run
        # under taskset elsewhere), it stays where it was put.
        allowed = cpu_list(args.cpus) & os.sched_getaffinity(0)
        if allowed:
            os.sched_setaffinity(0, allowed)
    scratch = tempfile.mkdtemp(prefix="quenza-payload-bench-")
    try:
        with bench_common.figures_unless(args.smoke, "payload_bench"):
            tmpdirs = {"empty": os.path.join(scratch, "tmp-empty"),
                       "crowded": os.path.join(scratch, "tmp-crowded")}
            os.makedirs(tmpdirs["empty"])
            crowd(tmpdirs["crowded"], args.crowd, args.crowd_dirs)
            print("cores %s, %d rounds, crowded TMPDIR %d entries (%d directories)" % (
                sorted(os.sched_getaffinity(0)), args.runs, args.crowd, args.crowd_dirs))
            trees = [("this", SOURCE_DIR, args.bootloader)]
            if args.baseline or args.baseline_bootloader:
                trees.append(("baseline", os.path.abspath(args.baseline or SOURCE_DIR),
                              os.path.abspath(args.baseline_bootloader or args.bootloader)))
            commands = {}
            for label, source, bootloader in trees:
                commands.update(commands_for(label, source, bootloader, args, scratch,
                                             tmpdirs))
            times = bench_common.interleaved(commands, args.runs, args.warmup)
            report(times, [tree[0] for tree in trees])
            left = set(os.listdir(tmpdirs["empty"]))
            if left:
                raise RuntimeError("the starts left %s in TMPDIR" % sorted(left))
    finally:
        if args.keep:
            print("kept", scratch)
        else:
            shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
