"""Asking the target interpreter itself: modules are imported in a child
process of the Python being packaged (the one running the packer), so
that what C and Cython code imports, which no reading of source can see,
is recorded as it happens, and library APIs that say where their data lies
can be called without importing the library into the packer."""

import json
import os
import subprocess
import sys
import tempfile
from typing import Any, Dict, Iterable, List, Sequence, Union

from quenza import QuenzaError

TIMEOUT = 300

# Run in the child: imports each module named in the request and records
# the modules that appeared in sys.modules because of it.
_IMPORT_PROBE = r"""
import json, sys
request = json.load(open(sys.argv[1]))
sys.path[:0] = request["path"]
found = {}
for name in request["modules"]:
    before = set(sys.modules)
    try:
        __import__(name)
    except BaseException as e:
        found[name] = {"error": "%s: %s" % (type(e).__name__, e)}
        continue
    found[name] = {"imported": sorted(set(sys.modules) - before)}
with open(sys.argv[2], "w") as out:
    json.dump(found, out)
"""

# Run in the child: evaluates one expression after the request's imports.
_EXPRESSION_PROBE = r"""
import json, sys, importlib
request = json.load(open(sys.argv[1]))
sys.path[:0] = request["path"]
scope = {}
for name in request["modules"]:
    scope[name.split(".")[0]] = __import__(name)
    importlib.import_module(name)
value = eval(request["expression"], scope)
with open(sys.argv[2], "w") as out:
    json.dump(value, out)
"""


def _run(code: str, request: Dict[str, Any]) -> Any:
    """Runs ``code`` in a child of this interpreter with ``request``;
    returns its JSON result, or raises QuenzaError with the child's
    error output."""
    with tempfile.TemporaryDirectory(prefix="quenza-probe-") as scratch:
        request_path = os.path.join(scratch, "request.json")
        result_path = os.path.join(scratch, "result.json")
        with open(request_path, "w") as f:
            json.dump(request, f)
        try:
            done = subprocess.run(
                [sys.executable, "-I", "-c", code, request_path, result_path],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE, timeout=TIMEOUT, cwd=scratch)
        except subprocess.TimeoutExpired:
            raise QuenzaError("no answer within %d s" % TIMEOUT)
        except OSError as e:
            raise QuenzaError("cannot run %s: %s" % (sys.executable,
                                                     e.strerror))
        if done.returncode != 0 or not os.path.exists(result_path):
            lines = done.stderr.decode(errors="replace").strip().splitlines()
            raise QuenzaError(lines[-1] if lines else
                              "exit status %d" % done.returncode)
        with open(result_path) as f:
            return json.load(f)


def imported_by(modules: Sequence[str], search_path: Iterable[str]
                ) -> Dict[str, Union[List[str], str]]:
    """{module: [names it imported] or an error text}: each module imported
    in turn in one child process; a module's list holds what importing it
    added to sys.modules, its parent packages included."""
    if not modules:
        return {}
    found = _run(_IMPORT_PROBE, {"path": list(search_path),
                                 "modules": list(modules)})
    return {name: entry.get("imported", entry.get("error"))
            for name, entry in found.items()}


def evaluate(expression: str, modules: Iterable[str],
             search_path: Iterable[str]) -> Any:
    """The JSON value of ``expression`` evaluated in a child process after
    importing ``modules`` (each bound by its top-level name)."""
    return _run(_EXPRESSION_PROBE, {"path": list(search_path),
                                    "modules": list(modules),
                                    "expression": expression})
