"""Walking the directories an application's files come from (its packages,
--add-data directories): without recursion, so that no depth exhausts the
interpreter's stack; following symbolic links to directories but entering
each real directory once, so that a link loop ends; and passing over what
is not a regular file (FIFOs, sockets, devices), which opening could hang
on or read without end."""

import os
import stat
import sys

SPECIAL_KINDS = (
    (stat.S_ISFIFO, "a FIFO"),
    (stat.S_ISSOCK, "a socket"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
)


def warn(text):
    print("quenza: warning: %s" % text, file=sys.stderr)


def kind_of(mode):
    """What a file of this st_mode is, in words, when it is neither a
    regular file nor a directory."""
    for test, words in SPECIAL_KINDS:
        if test(mode):
            return words
    return "not a regular file"


class _Visits:
    """The real directories entered so far, by (st_dev, st_ino)."""

    def __init__(self):
        self.first_path = {}

    def enter(self, path, status):
        key = (status.st_dev, status.st_ino)
        if key in self.first_path:
            warn("not entering %s: it is %s again (a symbolic link loop or "
                 "a second link to it)" % (path, self.first_path[key]))
            return False
        self.first_path[key] = path
        return True


def _entries(directory, parts):
    """The directories and regular files in ``directory``, sorted by name:
    (path, parts, is_dir, status); others are warned about and left out."""
    try:
        with os.scandir(directory) as listing:
            names = sorted(entry.name for entry in listing)
    except OSError as e:
        warn("cannot list %s: %s" % (directory, e.strerror))
        return []
    found = []
    for name in names:
        path = os.path.join(directory, name)
        try:
            status = os.stat(path)  # follows links; never opens the file
        except OSError as e:
            warn("leaving out %s: %s" % (path, e.strerror))
            continue
        if stat.S_ISDIR(status.st_mode) or stat.S_ISREG(status.st_mode):
            found.append((path, parts + (name,), stat.S_ISDIR(status.st_mode),
                          status))
        else:
            warn("leaving out %s: it is %s" % (path, kind_of(status.st_mode)))
    return found


def tree(top, enter=None):
    """Yields (path, parts, is_dir) for everything under the directory
    ``top`` in depth-first order, names sorted at each level; ``parts`` are
    the names from ``top`` down to it. A directory is yielded before its
    contents, and entered when it was not entered before and
    ``enter(path, parts)`` (called after the directory was yielded) is true
    or ``enter`` is None."""
    visits = _Visits()
    try:
        visits.enter(top, os.stat(top))
    except OSError as e:
        warn("cannot list %s: %s" % (top, e.strerror))
        return
    pending = [iter(_entries(top, ()))]
    while pending:
        item = next(pending[-1], None)
        if item is None:
            pending.pop()
            continue
        path, parts, is_dir, status = item
        yield path, parts, is_dir
        if is_dir and visits.enter(path, status) and \
                (enter is None or enter(path, parts)):
            pending.append(iter(_entries(path, parts)))


def files(top):
    """(path, "a/b/c") of every regular file under ``top``."""
    return [(path, "/".join(parts))
            for path, parts, is_dir in tree(top) if not is_dir]
