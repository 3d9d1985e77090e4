"""Shared helpers for the end-to-end tests: interpreters, builds and runs.

The tests pack real scripts with ``./quenza build`` against real CPython
installations and run the results. Everything here is plain functions so
that other test modules can reuse them:

    interpreters()          every CPython 3.8-3.15 found on this machine
    bootloader()            the quenza-boot executable under test
    build_app(...)          pack one script, return the executable's path
    build_many(jobs)        the same for many jobs, in parallel
    run_app(argv, ...)      run to completion with a time-out
    start_app(argv, ...)    start without waiting (for signal tests)
"""

import collections
import concurrent.futures
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

# Generous limits: a stuck process must not hang CI, but no test relies on speed.
BUILD_TIMEOUT = 600
RUN_TIMEOUT = 120

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("QUENZA_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))

Interpreter = collections.namedtuple("Interpreter", "label executable version")
Interpreter.__doc__ = """One CPython installation: label like '3.12.1' or 'debian-3.11',
executable path, version as a (major, minor) tuple."""

SUPPORTED_VERSIONS = [(3, minor) for minor in range(8, 16)]
DEBIAN_LIBRARY_DIR = "/usr/lib/x86_64-linux-gnu"


def pyenv_root():
    """Directory holding pyenv's versions/, from `pyenv root` or ~/.pyenv."""
    try:
        out = subprocess.run(["pyenv", "root"], capture_output=True, text=True, timeout=30)
        if out.returncode == 0 and out.stdout.strip():
            return out.stdout.strip()
    except (OSError, subprocess.TimeoutExpired):
        pass
    return os.path.expanduser("~/.pyenv")


def interpreters():
    """Every supported CPython on this machine: pyenv's 3.8-3.15 builds, then
    each of Debian's /usr/bin/python3.X whose shared library is installed
    (3.11 on Debian 12; 3.13 to 3.15 inside the Debian unstable root that
    the tests under build/roots run in)."""
    found = []
    for version_dir in sorted(glob.glob(os.path.join(pyenv_root(), "versions", "3.*"))):
        label = os.path.basename(version_dir)
        match = re.fullmatch(r"3\.(\d+)\.\d+", label)
        if not match:
            continue
        version = (3, int(match.group(1)))
        executable = os.path.join(version_dir, "bin", "python3.%d" % version[1])
        if version in SUPPORTED_VERSIONS and os.access(executable, os.X_OK):
            found.append(Interpreter(label, executable, version))
    found.sort(key=lambda i: i.version)
    for version in SUPPORTED_VERSIONS:
        debian = "/usr/bin/python%d.%d" % version
        library = os.path.join(DEBIAN_LIBRARY_DIR, "libpython%d.%d.so.1.0" % version)
        if os.access(debian, os.X_OK) and os.path.exists(library):
            found.append(Interpreter("debian-%d.%d" % version, debian, version))
    return found


def versions_missing(found):
    """"3.X" of each supported version that ``found`` (interpreters())
    lacks, for the tests to report as skipped."""
    have = {i.version for i in found}
    return ["%d.%d" % v for v in SUPPORTED_VERSIONS if v not in have]


def interpreter_for(major_minor):
    """Path of the pyenv interpreter of (major, minor), or None; also finds
    versions outside the supported range (3.7 for the failure tests)."""
    pattern = os.path.join(pyenv_root(), "versions", "%d.%d.*" % major_minor)
    for version_dir in sorted(glob.glob(pattern)):
        executable = os.path.join(version_dir, "bin", "python%d.%d" % major_minor)
        if os.access(executable, os.X_OK):
            return executable
    return None


def bootloader():
    """The quenza-boot under test: $QUENZA_BOOT (set by CTest), else the h8 build."""
    return os.environ.get("QUENZA_BOOT") or os.path.join(
        SOURCE_DIR, "build", "h8", "quenza-boot")


def quenza_command():
    """Command prefix that runs the packer."""
    return [sys.executable, os.path.join(SOURCE_DIR, "quenza")]


def scratch_dir(prefix="quenza-e2e-"):
    """A fresh temporary directory; the caller removes it (see remove_tree)."""
    return tempfile.mkdtemp(prefix=prefix)


def remove_tree(path):
    if os.environ.get("QUENZA_KEEP_E2E"):
        print("kept", path, file=sys.stderr)
        return
    shutil.rmtree(path, ignore_errors=True)


class BuildError(Exception):
    """`quenza build` failed; the message carries its command and output."""


def copy_app(exe, mode, target):
    """A copy of the packed application under the directory ``target``: the
    one-file executable, or the whole onedir folder (links kept) as
    target/app; returns the copy's executable."""
    if mode == "onefile":
        copy = os.path.join(target, os.path.basename(exe))
        shutil.copy2(exe, copy)
        return copy
    shutil.copytree(os.path.dirname(exe), os.path.join(target, "app"), symlinks=True)
    return os.path.join(target, "app", os.path.basename(exe))


def build_app(script, distpath, *, python, mode="onefile", name=None, options=(),
              hidden_imports=(), extra_args=(), workdir=None):
    """Pack `script` with `python` into `distpath`; return the executable's path.

    mode is "onefile" or "onedir"; options are --python-option texts;
    extra_args go to `quenza build` unchanged. Raises BuildError."""
    name = name or os.path.splitext(os.path.basename(script))[0]
    command = quenza_command() + ["build", "--" + mode, "--name", name,
                                  "--distpath", distpath, "--python", python,
                                  "--bootloader", bootloader()]
    for module in hidden_imports:
        command += ["--hidden-import", module]
    for option in options:
        command += ["--python-option", option]
    command += list(extra_args) + [script]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=BUILD_TIMEOUT,
                              cwd=workdir or os.path.dirname(script) or None)
    except subprocess.TimeoutExpired as error:
        raise BuildError("time-out after %ss: %s" % (BUILD_TIMEOUT, " ".join(command))) from error
    if done.returncode != 0:
        raise BuildError("exit status %d: %s\n--- stdout\n%s--- stderr\n%s" % (
            done.returncode, " ".join(command), done.stdout, done.stderr))
    if mode == "onefile":
        result = os.path.join(distpath, name)
    else:
        result = os.path.join(distpath, name, name)
    if not os.access(result, os.X_OK):
        raise BuildError("%s succeeded but left no executable %s\n%s" % (
            " ".join(command), result, done.stdout + done.stderr))
    return result


def build_many(jobs, workers=None):
    """Run build_app for every {key: kwargs} in parallel.

    Returns {key: executable path or the BuildError}, so that one failed build
    fails only the tests that need it."""
    results = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers or os.cpu_count()) as pool:
        futures = {pool.submit(build_app, **kwargs): key for key, kwargs in jobs.items()}
        for future in concurrent.futures.as_completed(futures):
            try:
                results[futures[future]] = future.result()
            except BuildError as error:
                results[futures[future]] = error
    return results


# The start of a packaged test application that talks to its test through
# files in the scratch directory QNZ_TEST_DIR: it waits (wait_for) for what
# the test does, writes what it sees as JSON (report, renamed into place so
# that the test never reads half a file), and reads the status texts a
# recording splash script appended to QNZ_SPLASH_LOG (logged). A %-template:
# the test module appends its own part and fills in %(timeout)d.
TEST_APP_PROLOGUE = r'''
import json, os, sys, time

DIR = os.environ["QNZ_TEST_DIR"]
TIMEOUT = %(timeout)d

def wait_for(test):
    deadline = time.monotonic() + TIMEOUT
    while not test():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True

def report(name, value):
    with open(os.path.join(DIR, name + ".tmp"), "w") as f:
        json.dump(value, f)
    os.rename(os.path.join(DIR, name + ".tmp"), os.path.join(DIR, name))

def logged():
    try:
        with open(os.environ["QNZ_SPLASH_LOG"], encoding="utf-8") as f:
            return f.read().splitlines()
    except (KeyError, OSError):
        return []
'''


def clean_environment(**overrides):
    """The caller's environment without variables that would change how the
    packaged application starts; keyword arguments set (str) or remove (None)."""
    env = dict(os.environ)
    for key in list(env):
        if key.startswith(("PYTHON", "_ZEBPASS", "_QNZ_", "LISTEN_", "QUENZA_")) or key in (
                "LD_LIBRARY_PATH", "LD_LIBRARY_PATH_ORIG", "LD_PRELOAD"):
            del env[key]
    for key, value in overrides.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


def run_app(argv, *, env=None, cwd=None, executable=None, timeout=RUN_TIMEOUT):
    """Run to completion; a CompletedProcess with bytes stdout and stderr."""
    return subprocess.run(argv, executable=executable, env=env if env is not None else
                          clean_environment(), cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout)


def start_app(argv, *, env=None, cwd=None):
    """Start without waiting; stdout and stderr are pipes (bytes)."""
    return subprocess.Popen(argv, env=env if env is not None else clean_environment(),
                            cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def describe(done):
    """Exit status and output of a finished run, for assertion messages."""
    return "exit status %s\n--- stdout\n%s\n--- stderr\n%s" % (
        done.returncode, done.stdout.decode(errors="replace"),
        done.stderr.decode(errors="replace"))
