"""Reading the files an application is made of: each opened without
blocking and checked to be a regular file once open (a file replaced by a
FIFO after it was collected must not hang the build), read in blocks
rather than whole, and a failure to read said as one, naming the file."""

import os
import stat
from typing import BinaryIO, Iterator

from quenza import QuenzaError
from quenza.base.walk import kind_of

BLOCK_SIZE = 1 << 20


def open_source(path: str) -> BinaryIO:
    """The regular file at ``path``, open for binary reading."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        raise QuenzaError("cannot read %s: %s" % (path, e.strerror))
    mode = os.fstat(fd).st_mode
    if not stat.S_ISREG(mode):
        os.close(fd)
        raise QuenzaError("cannot read %s: it is %s" % (path, kind_of(mode)))
    return os.fdopen(fd, "rb")


def source_size(path: str) -> int:
    try:
        return os.stat(path).st_size
    except OSError as e:
        raise QuenzaError("cannot read %s: %s" % (path, e.strerror))


def blocks(f: BinaryIO, path: str) -> Iterator[bytes]:
    """The contents of the open file ``f`` (from ``path``), block by block."""
    while True:
        try:
            block = f.read(BLOCK_SIZE)
        except OSError as e:
            raise QuenzaError("cannot read %s: %s" % (path, e.strerror))
        if not block:
            return
        yield block


def copy_source(path: str, dest: str) -> None:
    """Copies the file at ``path`` to ``dest``; errors in writing stay
    OSErrors naming ``dest``."""
    with open_source(path) as f, open(dest, "wb") as out:
        for block in blocks(f, path):
            out.write(block)


def syntax_error_text(path: str, error: SyntaxError) -> str:
    """``error`` in ``path`` as the interpreter shows one: file, line and
    column, then the line with a caret under the place."""
    where = "%s, line %s" % (path, error.lineno)
    if error.offset:
        where += ", column %d" % error.offset
    text = "syntax error in %s: %s" % (where, error.msg)
    line = (error.text or "").split("\n")[0].rstrip()
    if not line.strip() or not error.offset:
        return text
    indent = len(line) - len(line.lstrip())
    start = max(error.offset - 1 - indent, 0)
    end = getattr(error, "end_offset", None) or 0
    width = end - error.offset \
        if getattr(error, "end_lineno", None) == error.lineno else 1
    width = max(1, min(width, len(line) - indent - start))
    return "%s\n    %s\n    %s%s" % (text, line.lstrip(), " " * start,
                                     "^" * width)
