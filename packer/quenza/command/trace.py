"""``quenza trace``: runs the application (or its test suite) once,
unfrozen, under the interpreter ``quenza build`` would pack, with the
recorder of quenza/runtime/trace/ watching, and writes what it used to
NAME.trace.toml in the current directory, added to what an earlier trace
wrote there. ``quenza build`` then carries it (quenza.pipeline.traced)."""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
from typing import Any, List, Optional, Tuple

from quenza import RUNTIME_DIR, QuenzaError
from quenza.collection import trace_file
from quenza.command import interpreter_choice, settings

RECORDER_DIR = os.path.join(RUNTIME_DIR, "trace")
DIRECTORY_VARIABLE = "_QUENZA_TRACE_DIR"
ROOT_VARIABLE = "_QUENZA_TRACE_ROOT"
# Run as "-c": the recorder installs its hook, leaves sys.path as the
# application would find it and runs the rest of the command line.
BOOTSTRAP = ("import sys; sys.path.insert(0, %r); import qnz_trace; "
             "qnz_trace.main()")
# How long an application that outlived --timeout has to write its trace
# after an interrupt, before it is killed.
GRACE = 10.0
# Interpreter options that take the next argument as their value.
OPTIONS_WITH_VALUE = ("-W", "-X", "-Q")

DESCRIPTION = """\
Run PYTHON_ARGS (a script and its arguments, "-m pytest tests/", "-m
unittest ...", "-c CODE") once with the interpreter that quenza build packs
(--python, else the build file's, else python3), and record what it uses
that reading its source may miss: the modules it imports, the files it
opens for reading and the directories it lists inside a package's
directory, the interpreter's prefix or the script's directory tree, the
libraries it loads with ctypes, and where it starts the interpreter itself
again. Its children that run the same interpreter (multiprocessing,
subprocess) are traced too. The result goes to NAME.trace.toml in the
current directory, added to what is there; quenza build reads it. The
exit status is the application's."""


def add_trace_command(commands: Any) -> None:
    t = commands.add_parser(
        "trace", allow_abbrev=False,
        help="run the application once and record what it uses",
        description=DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    t.add_argument("--python", metavar="PYTHON",
                   help="the interpreter to run (default: the build "
                        "file's python, else python3)")
    t.add_argument("--name", metavar="NAME",
                   help="the application's name, as quenza build names it "
                        "(default: the build file's one application, else "
                        "the script's or module's name)")
    t.add_argument("--timeout", metavar="S", type=float,
                   help="interrupt the application after S seconds (what "
                        "it used until then is kept)")
    t.add_argument("python_args", metavar="PYTHON_ARGS",
                   nargs=argparse.REMAINDER,
                   help="after --: what the interpreter runs")


def split_arguments(args: List[str]) -> Tuple[List[str], List[str]]:
    """(interpreter options, what is run: [SCRIPT, ...], ["-m", MODULE,
    ...] or ["-c", CODE, ...]) of a python command line without the
    interpreter."""
    options: List[str] = []
    at = 0
    while at < len(args):
        arg = args[at]
        if arg in ("-m", "-c"):
            if at + 1 >= len(args):
                raise QuenzaError("quenza trace: %s needs a value" % arg)
            return options, args[at:]
        if arg in OPTIONS_WITH_VALUE:
            options += args[at:at + 2]
            at += 2
        elif arg.startswith("-") and arg != "-":
            options.append(arg)
            at += 1
        else:
            return options, args[at:]
    raise QuenzaError("quenza trace: give what to run after --: a script, "
                      "-m MODULE or -c CODE")


def default_name(run: List[str], loaded: Optional[Tuple[str, Any]]) -> str:
    """The build file's one application's name, else the script's stem or
    the module's last part."""
    if loaded is not None:
        apps = settings.applications(*loaded)
        if len(apps) == 1:
            app = apps[0]
            name = app.get("name") or os.path.splitext(
                os.path.basename(str(app.get("script", ""))))[0]
            if name:
                return str(name)
    if run[0] == "-m":
        return run[1].rpartition(".")[2]
    if run[0] == "-c":
        return "trace"
    return os.path.splitext(os.path.basename(run[0]))[0]


def _load_build_file() -> Optional[Tuple[str, Any]]:
    path = settings.find_build_file()
    return (path, settings.read_build_file(path)) if path else None


def run_trace(args: argparse.Namespace) -> int:
    python_args = list(args.python_args)
    if python_args[:1] == ["--"]:
        python_args = python_args[1:]
    options, run = split_arguments(python_args)
    loaded = _load_build_file()
    python = args.python or interpreter_choice.requested_python(["trace"], loaded)
    found = shutil.which(python)
    if found is None:
        raise QuenzaError("Python interpreter not found: %s" % python)
    interpreter_choice.check_cpython(python, found)
    name = args.name or default_name(run, loaded)
    from quenza.options.build_options import check_name
    check_name(name)
    root = os.getcwd() if run[0] in ("-m", "-c") else \
        os.path.dirname(os.path.abspath(run[0]))
    status, trace = trace_run([found] + options, run, root, args.timeout)
    path = trace_file.trace_path(".", name)
    if os.path.exists(path):
        earlier = trace_file.read_trace(path)
        earlier.add(trace)
        trace = earlier
    trace_file.write_trace(path, trace)
    for entry in trace.entries("warnings"):
        sys.stderr.write("quenza: warning: %s %s\n"
                         % (entry.get("call"), entry.get("why")))
    sys.stderr.write("quenza: wrote %s: %s\n" % (path, summary(trace)))
    if status != 0:
        sys.stderr.write("quenza: the traced application ended with status "
                         "%d\n" % status)
    return status


def summary(trace: trace_file.Trace) -> str:
    counts = [(len(trace.entries(s)), s) for s in
              ("modules", "files", "directories", "libraries")]
    text = ", ".join("%d %s" % c for c in counts)
    unpacked = len(trace.entries("unpacked"))
    if unpacked:
        text += " (%d more seen, not packed)" % unpacked
    return text


def trace_run(interpreter: List[str], run: List[str], root: str,
              timeout: Optional[float] = None
              ) -> Tuple[int, trace_file.Trace]:
    """Runs ``run`` under ``interpreter`` (the executable and its options)
    with the recorder; returns (exit status, what it used)."""
    directory = tempfile.mkdtemp(prefix="quenza-trace-")
    try:
        env = dict(os.environ)
        env[DIRECTORY_VARIABLE] = directory
        env[ROOT_VARIABLE] = root
        env["PYTHONPATH"] = os.pathsep.join(
            [RECORDER_DIR] + [p for p in env.get("PYTHONPATH", "").split(
                os.pathsep) if p])
        command = interpreter + ["-c", BOOTSTRAP % RECORDER_DIR] + run
        status = _wait(command, env, timeout)
        return status, trace_file.from_recorded(_recorded(directory))
    finally:
        _remove(directory)


def _remove(directory: str) -> None:
    """Removes the directory of the recorded files, also when a child that
    outlived the application (multiprocessing's resource tracker) writes
    into it meanwhile: once renamed, the directory is no longer where the
    children write."""
    gone = directory + "-done"
    try:
        os.rename(directory, gone)
    except OSError:
        gone = directory
    for _ in range(10):
        shutil.rmtree(gone, ignore_errors=True)
        if not os.path.exists(gone):
            return


def _wait(command: List[str], env: dict, timeout: Optional[float]) -> int:
    try:
        process = subprocess.Popen(command, env=env)
    except OSError as e:
        raise QuenzaError("cannot run %s: %s" % (command[0], e.strerror))
    try:
        status = process.wait(timeout)
    except subprocess.TimeoutExpired:
        sys.stderr.write("quenza: the traced application ran past the "
                         "time-out; interrupting it\n")
        status = _interrupt(process)
    except KeyboardInterrupt:
        # The terminal interrupted the application too: let it end and
        # write what it saw, without a second interrupt in its way.
        status = _interrupt(process, again=False)
    return status if status >= 0 else 128 - status


def _interrupt(process: "subprocess.Popen[bytes]", again: bool = True) -> int:
    if again:
        process.send_signal(signal.SIGINT)
    try:
        return process.wait(GRACE)
    except subprocess.TimeoutExpired:
        process.kill()
        return process.wait()


def _recorded(directory: str) -> List[dict]:
    documents = []
    for name in sorted(os.listdir(directory)):
        if not name.endswith(".json"):
            continue
        try:
            with open(os.path.join(directory, name), encoding="utf-8") as f:
                documents.append(json.load(f))
        except (OSError, ValueError):
            continue  # a process killed while writing
    return documents
