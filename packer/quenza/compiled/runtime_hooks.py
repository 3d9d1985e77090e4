"""Run-time hooks: Python files run inside the packed application after
its modules can be imported and before its script.

Each hook travels as an entry script ('s') placed before the
application's own; the bootloader runs entry scripts in order in
__main__. So that a hook leaves nothing behind in the application's
__main__, its entry is a one-line wrapper that executes the hook's own
code object in a fresh namespace of its own."""

import marshal
import os
import re
from typing import Iterable, List

from quenza import QuenzaError
from quenza.format import archive, names


_WRAPPER = ("exec(__import__('marshal').loads(%r), {'__name__': %r, "
            "'__file__': __import__('sys')._ZEBPASS + %r, "
            "'__builtins__': __builtins__})")


def entry_name(path: str, number: int) -> str:
    """The entry's name: the bootloader also names the script by it in
    its messages. Starts with a prefix no interpreter option has."""
    stem = re.sub(r"[^A-Za-z0-9_]", "_",
                  os.path.splitext(os.path.basename(path))[0])
    return "%s%d_%s" % (names.RUNTIME_HOOK_PREFIX, number, stem)


def hook_entries(paths: Iterable[str], optimize: int = 0
                 ) -> List[archive.Entry]:
    """One 's' entry per hook file, in the order given."""
    entries = []
    for number, path in enumerate(paths):
        name = entry_name(path, number)
        try:
            with open(path, "rb") as f:
                source = f.read()
        except OSError as e:
            raise QuenzaError("run-time hook %s: %s" % (path, e.strerror))
        filename = name + ".py"
        try:
            code = compile(source, filename, "exec", dont_inherit=True,
                           optimize=optimize)
        except (SyntaxError, ValueError) as e:
            raise QuenzaError("run-time hook %s: %s" % (path, e))
        wrapper = compile(_WRAPPER % (marshal.dumps(code), name,
                                      "/" + filename),
                          filename, "exec", dont_inherit=True)
        entries.append(archive.Entry(name, names.TYPE_SCRIPT,
                                     data=marshal.dumps(wrapper)))
    return entries
