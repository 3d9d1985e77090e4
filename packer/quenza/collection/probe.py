"""Asking the target interpreter itself: modules are imported in a child
process of the Python being packaged (the one running the packer), so
that what C and Cython code imports, and what packages import by names
computed at run time, which no reading of source can see, is recorded as
it happens, and library APIs that say where their data lies can be called
without importing the library into the packer.

Importing a library runs its code, so the child is kept apart from the
build and from the machine:

- bounded: a time limit per child; a child that hangs or dies is killed
  with every process it started (it leads a session of its own), and
  what it imported before is kept; the modules it had not reached are
  imported again one by one, each in a child of its own, so that one
  hanging or crashing import does not lose the others;
- no network: as root, where ``unshare --net`` works, the child runs in a
  new network namespace, which has no interface up (C code included);
  always, an audit hook makes Python's socket module refuse to connect or
  send anywhere but to a local (AF_UNIX) socket and to resolve host names,
  and the proxy variables that HTTP libraries honour point to a closed
  port, with the offline switches of the common model hubs set;
- nothing written outside: its own HOME, TMPDIR and XDG directories, and
  an empty working directory, all in one temporary directory removed
  afterwards; -B, so no bytecode is written beside the libraries;
- no display: DISPLAY, WAYLAND_DISPLAY and the session bus address are
  removed, so a GUI toolkit cannot open a window;
- isolated: -I (no PYTHON* variables, no user site, no script
  directory), then the build's own search path; stdin reads as empty
  (/dev/null), stdout and stderr go to files. The result comes back in a
  file of its own, one JSON line per module, so nothing a library prints
  can be taken for it."""

import functools
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple, Union

from quenza import QuenzaError

# Time limit of one child evaluating an expression (seconds).
TIMEOUT = 300
# Time limit of one child importing a batch of modules (seconds); a batch
# that runs out is retried one module per child, each with this limit.
IMPORT_TIMEOUT = 120

# A closed port on the loopback interface (9 is "discard", which nothing
# serves): requests through a proxy fail at once.
_NOWHERE = "http://127.0.0.1:9"
_PROXY_VARIABLES = ("http_proxy", "https_proxy", "ftp_proxy", "all_proxy",
                    "HTTP_PROXY", "HTTPS_PROXY", "FTP_PROXY", "ALL_PROXY")
_OFFLINE_VARIABLES = ("HF_HUB_OFFLINE", "TRANSFORMERS_OFFLINE",
                      "HF_DATASETS_OFFLINE")
_REMOVED_VARIABLES = ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                      "no_proxy", "NO_PROXY")

# Run in every child first: the network guard, the request, and report(),
# which appends one JSON line to the result file (flushed, so what was
# written survives a child killed later).
_PRELUDE = r"""
import json, os, sys
def _refuse_network(event, args, _named=frozenset((
        "socket.connect", "socket.sendto", "socket.sendmsg")), _lookups=frozenset((
        "socket.getaddrinfo", "socket.gethostbyname", "socket.gethostbyaddr",
        "socket.getnameinfo"))):
    if event in _lookups or (event in _named and
                             getattr(args[0], "family", None) != 1):
        raise OSError(101, "no network while the packer imports at build time")
sys.addaudithook(_refuse_network)
request = json.load(open(sys.argv[1]))
sys.path[:0] = request["path"]
_result = open(sys.argv[2], "w")
def report(entry):
    _result.write(json.dumps(entry) + "\n")
    _result.flush()
"""

# Ends every child: atexit handlers and threads that imported libraries
# left behind are not run or waited for.
_EPILOGUE = r"""
report({"done": True})
_result.close()
os._exit(0)
"""

# Imports each module named in the request and records the modules that
# appeared in sys.modules because of it.
_IMPORT_PROBE = _PRELUDE + r"""
for name in request["modules"]:
    report({"start": name})
    before = set(sys.modules)
    try:
        __import__(name)
    except BaseException as e:
        report({"name": name, "error": "%s: %s" % (type(e).__name__, e)})
        continue
    report({"name": name, "imported": sorted(set(sys.modules) - before)})
""" + _EPILOGUE

# Evaluates one expression after the request's imports.
_EXPRESSION_PROBE = _PRELUDE + r"""
import importlib
scope = {}
for name in request["modules"]:
    scope[name.split(".")[0]] = __import__(name)
    importlib.import_module(name)
report({"value": eval(request["expression"], scope)})
""" + _EPILOGUE


@functools.lru_cache(maxsize=None)
def _network_cut() -> Tuple[str, ...]:
    """The command prefix that runs a child without network: unshare
    --net as root where it works (a container may forbid it), else none."""
    unshare = shutil.which("unshare")
    if os.geteuid() != 0 or unshare is None:
        return ()
    try:
        done = subprocess.run([unshare, "--net", "true"],
                              stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return ()
    return (unshare, "--net") if done.returncode == 0 else ()


def _environment(scratch: str) -> Dict[str, str]:
    """The child's environment: the build's, with a HOME, temporary and
    XDG directories of its own under ``scratch``, no display and no way
    through a proxy."""
    env = dict(os.environ)
    for name in _REMOVED_VARIABLES:
        env.pop(name, None)
    home = os.path.join(scratch, "home")
    temporary = os.path.join(scratch, "tmp")
    runtime = os.path.join(scratch, "run")
    for directory in (home, temporary, runtime):
        os.mkdir(directory, 0o700)
    env.update(HOME=home, TMPDIR=temporary, TEMP=temporary, TMP=temporary,
               XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_CACHE_HOME=os.path.join(home, ".cache"),
               XDG_DATA_HOME=os.path.join(home, ".local", "share"),
               XDG_STATE_HOME=os.path.join(home, ".local", "state"),
               XDG_RUNTIME_DIR=runtime)
    env.update((name, _NOWHERE) for name in _PROXY_VARIABLES)
    env.update((name, "1") for name in _OFFLINE_VARIABLES)
    return env


def _remove(scratch: str) -> None:
    """Removes ``scratch`` whatever modes the child left inside."""
    for directory, _, _ in os.walk(scratch):
        try:
            os.chmod(directory, 0o700)
        except OSError:
            pass
    shutil.rmtree(scratch, ignore_errors=True)


def _child(code: str, request: Dict[str, Any], timeout: float
           ) -> Tuple[List[Dict[str, Any]], Optional[str]]:
    """Runs ``code`` in a child of this interpreter with ``request``;
    returns the JSON lines it reported and None when it ended, or the
    lines it reported before failing and what went wrong."""
    scratch = tempfile.mkdtemp(prefix="quenza-probe-")
    try:
        request_path = os.path.join(scratch, "request.json")
        result_path = os.path.join(scratch, "result.json")
        errors_path = os.path.join(scratch, "stderr")
        work = os.path.join(scratch, "cwd")
        os.mkdir(work, 0o700)
        with open(request_path, "w") as f:
            json.dump(request, f)
        env = _environment(scratch)
        command = list(_network_cut()) + [
            sys.executable, "-I", "-B", "-c", code, request_path, result_path]
        with open(os.path.join(scratch, "stdout"), "wb") as out, \
                open(errors_path, "wb") as errors:
            try:
                child = subprocess.Popen(
                    command, stdin=subprocess.DEVNULL, stdout=out,
                    stderr=errors, cwd=work, env=env, start_new_session=True)
            except OSError as e:
                raise QuenzaError("cannot run %s: %s" % (sys.executable,
                                                         e.strerror))
            timed_out = not _wait(child, timeout)
        entries = _entries(result_path)
        if entries and entries[-1].get("done"):
            return entries[:-1], None
        if timed_out:
            return entries, "no answer within %g s" % timeout
        with open(errors_path, "rb") as f:
            lines = f.read().decode(errors="replace").strip().splitlines()
        if lines:
            return entries, lines[-1]
        if child.returncode < 0:
            return entries, "killed by signal %d" % -child.returncode
        return entries, "exit status %d" % child.returncode
    finally:
        _remove(scratch)


def _wait(child: "subprocess.Popen[bytes]", timeout: float) -> bool:
    """Waits up to ``timeout`` for ``child`` to end, then kills what is
    left of its session (the child itself when it ran out of time, the
    processes it started in any case) and reaps it; True when it ended in
    time. The child is waited for without being reaped first, so that its
    process group cannot be another's when it is killed."""
    def wait_unreaped() -> None:
        try:
            os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOWAIT)
        except OSError:
            pass

    waiter = threading.Thread(target=wait_unreaped, daemon=True)
    waiter.start()
    waiter.join(timeout)
    ended = not waiter.is_alive()
    try:
        os.killpg(child.pid, signal.SIGKILL)
    except OSError:
        pass
    waiter.join()  # the child is a zombie now
    child.wait()
    return ended


def _entries(path: str) -> List[Dict[str, Any]]:
    """The complete JSON lines of a child's result file."""
    entries = []
    try:
        with open(path) as f:
            for line in f:
                if not line.endswith("\n"):
                    break  # cut off by a kill
                entries.append(json.loads(line))
    except (OSError, ValueError):
        pass
    return entries


def imported_by(modules: Sequence[str], search_path: Iterable[str],
                timeout: float = IMPORT_TIMEOUT
                ) -> Dict[str, Union[List[str], str]]:
    """{module: [names it imported] or an error text}: each module imported
    in turn in one child process; a module's list holds what importing it
    added to sys.modules, its parent packages included. When the child
    runs out of ``timeout`` or dies, the module it was importing gets the
    error, and those it had not reached are imported one per child.
    Raises QuenzaError when the child fails before its first import."""
    path = list(search_path)
    found: Dict[str, Union[List[str], str]] = {}
    left = _import(list(modules), path, timeout, found)
    if left is not None:
        if not found:  # nothing imported: the child itself fails
            raise QuenzaError(left)
        for name in modules:
            if name not in found:
                _import([name], path, timeout, found)
    return found


def _import(modules: List[str], path: List[str], timeout: float,
            found: Dict[str, Union[List[str], str]]) -> Optional[str]:
    """Imports ``modules`` in one child, adding what it reports to
    ``found``; None when it ended, else why not. A module the child was
    importing when it failed gets that reason in ``found``, as does a
    module alone in its child; those it did not reach get nothing."""
    if not modules:
        return None
    entries, failure = _child(_IMPORT_PROBE, {"path": path,
                                              "modules": modules}, timeout)
    started = None
    for entry in entries:
        if "start" in entry:
            started = entry["start"]
        else:
            found[entry["name"]] = entry.get("imported", entry.get("error"))
            started = None
    if failure is not None:
        if started is not None:
            found[started] = failure
        elif len(modules) == 1:
            found[modules[0]] = failure
    return failure


def evaluate(expression: str, modules: Iterable[str],
             search_path: Iterable[str]) -> Any:
    """The JSON value of ``expression`` evaluated in a child process after
    importing ``modules`` (each bound by its top-level name)."""
    entries, failure = _child(_EXPRESSION_PROBE,
                              {"path": list(search_path),
                               "modules": list(modules),
                               "expression": expression}, TIMEOUT)
    if failure is not None:
        raise QuenzaError(failure)
    return entries[-1]["value"]
