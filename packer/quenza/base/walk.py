"""Walking the directories an application's files come from (its packages,
--add-data directories): without recursion, so that no depth exhausts the
interpreter's stack; following symbolic links to directories, but not into
a directory that the walk is already inside, so that a link loop ends; and
passing over what is not a regular file (FIFOs, sockets, devices), which
opening could hang on or read without end."""

import os
import stat
import sys
from typing import Callable, Iterator, List, Optional, Sequence, Set, Tuple

# What names a directory whatever the path it was reached by: (st_dev,
# st_ino).
Key = Tuple[int, int]
# (name, path, is_dir, status) of one thing in a directory listing.
Listed = Tuple[str, str, bool, os.stat_result]
# (path, names from the top down to it, is_dir) of one thing under a tree.
Walked = Tuple[str, Tuple[str, ...], bool]

SPECIAL_KINDS = (
    (stat.S_ISFIFO, "a FIFO"),
    (stat.S_ISSOCK, "a socket"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
)


_warned: Set[str] = set()


def warn(text: str) -> None:
    """Prints a warning once, however many walks pass the same place."""
    if text not in _warned:
        _warned.add(text)
        print("quenza: warning: %s" % text, file=sys.stderr)


def kind_of(mode: int) -> str:
    """What a file of this st_mode is, in words, when it is neither a
    regular file nor a directory."""
    for test, words in SPECIAL_KINDS:
        if test(mode):
            return words
    return "not a regular file"


def above(directory: str) -> Tuple[Key, ...]:
    """The (st_dev, st_ino) of ``directory`` and of every directory its path
    lies in, up to the root: where a walk that starts there begins its
    record of the directories it is inside. () when one cannot be read."""
    keys = []
    path = os.path.abspath(directory)
    while True:
        try:
            status = os.stat(path)
        except OSError:
            return ()
        keys.append(key_of(status))
        if os.path.dirname(path) == path:
            return tuple(reversed(keys))
        path = os.path.dirname(path)


def key_of(status: os.stat_result) -> Key:
    """What names a directory whatever the path it was reached by."""
    return status.st_dev, status.st_ino


def loops_back(path: str, status: os.stat_result,
               inside: Sequence[Key]) -> bool:
    """True, after a warning, when the directory at ``path`` (``status``, as
    os.stat gave it) is one of the directories ``inside`` (its own path's,
    from above() and key_of() of each directory entered since), reached
    again through a symbolic link: whatever walks into it never reaches the
    end."""
    key = key_of(status)
    if key not in inside:
        return False
    # inside[k] is the directory of the path's first k names
    names = os.path.abspath(path).split(os.sep)[1:]
    again = os.sep + os.sep.join(names[:inside.index(key)])
    warn("not entering %s: it is %s again (a symbolic link loop)"
         % (path, again))
    return True


def entries(directory: str) -> List[Listed]:
    """(name, path, is_dir, status) of the directories and regular files in
    ``directory``, sorted by name; anything else is warned about and left
    out, and so is the whole listing when it cannot be read."""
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
            found.append((name, path, stat.S_ISDIR(status.st_mode), status))
        else:
            warn("leaving out %s: it is %s" % (path, kind_of(status.st_mode)))
    return found


def _level(directory: str, parts: Tuple[str, ...]
           ) -> Iterator[Tuple[str, Tuple[str, ...], bool, os.stat_result]]:
    return iter([(path, parts + (name,), is_dir, status)
                 for name, path, is_dir, status in entries(directory)])


def tree(top: str,
         enter: Optional[Callable[[str, Tuple[str, ...]], bool]] = None
         ) -> Iterator[Walked]:
    """Yields (path, parts, is_dir) for everything under the directory
    ``top`` in depth-first order, names sorted at each level; ``parts`` are
    the names from ``top`` down to it. A directory is yielded before its
    contents, and entered when ``enter(path, parts)`` (called after the
    directory was yielded) is true or ``enter`` is None, unless it is one of
    the directories it lies in, reached again through a link (a loop). A
    directory that two links lead to, neither of them a loop, is walked at
    both places: its files are at both."""
    try:
        status = os.stat(top)
    except OSError as e:
        warn("cannot list %s: %s" % (top, e.strerror))
        return
    # The real directories from top down to the one being listed, by
    # (st_dev, st_ino), beside the listings under way.
    inside = [(status.st_dev, status.st_ino)]
    pending = [_level(top, ())]
    while pending:
        item = next(pending[-1], None)
        if item is None:
            pending.pop()
            inside.pop()
            continue
        path, parts, is_dir, status = item
        yield path, parts, is_dir
        if not is_dir or (enter is not None and not enter(path, parts)):
            continue
        key = (status.st_dev, status.st_ino)
        if key in inside:
            warn("not entering %s: it is %s again (a symbolic link loop)"
                 % (path, os.path.join(top, *parts[:inside.index(key)])))
            continue
        inside.append(key)
        pending.append(_level(path, parts))


def files(top: str) -> List[Tuple[str, str]]:
    """(path, "a/b/c") of every regular file under ``top``."""
    return [(path, "/".join(parts))
            for path, parts, is_dir in tree(top) if not is_dir]
