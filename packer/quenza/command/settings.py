"""The build file: quenza.toml, or the [tool.quenza] table of
pyproject.toml, in the current directory. It holds the same settings as
the command line, named as the long options are (``hidden-import``,
``onedir``, ``no-strip``...): at its top level for one application, or as
defaults for the tables of an ``app`` array, one per application.

The file is read with the standard library's tomllib (Python 3.11 and
later). Where the interpreter being packaged is older, the ``quenza``
command reads it in the Python it runs under and hands the table on, as
JSON, in an unnamed in-memory file whose descriptor the new interpreter
inherits; the environment variable _QUENZA_SETTINGS names the descriptor
(a table of any size passes, where the environment or the command line
would overflow the kernel's limit for a new program)."""

import json
import os
from typing import Any, Dict, List, Mapping, MutableMapping, Optional, Tuple

from quenza import QuenzaError

BUILD_FILE = "quenza.toml"
PYPROJECT = "pyproject.toml"
SETTINGS_VARIABLE = "_QUENZA_SETTINGS"
APPLICATIONS_KEY = "app"
# A build file's table, or one application's settings: {name: value}.
Table = Dict[str, Any]
# Settings of the whole build, not of one of its applications.
BUILD_WIDE = ("python", "quiet", "verbose", "share", "no-share")


def find_build_file(directory: str = ".") -> Optional[str]:
    """quenza.toml in ``directory``, else its pyproject.toml when that has
    a [tool.quenza] table; None when neither."""
    path = os.path.join(directory, BUILD_FILE)
    if os.path.isfile(path):
        return path
    path = os.path.join(directory, PYPROJECT)
    if os.path.isfile(path) and _has_quenza_table(path):
        return path
    return None


def passed_over(path: str) -> Optional[str]:
    """The pyproject.toml with a [tool.quenza] table beside the build file
    ``path`` when that is a quenza.toml, which is read instead; else
    None."""
    if os.path.basename(path) != BUILD_FILE:
        return None
    other = os.path.join(os.path.dirname(path), PYPROJECT)
    return other if os.path.isfile(other) and _has_quenza_table(other) \
        else None


def _has_quenza_table(path: str) -> bool:
    try:
        with open(path, encoding="utf-8") as f:
            return any(line.strip().replace(" ", "").startswith(
                ("[tool.quenza]", "[tool.quenza.", "[[tool.quenza."))
                for line in f)
    except (OSError, UnicodeDecodeError):
        return False


def read_build_file(path: str) -> Table:
    """The quenza table of the file at ``path``."""
    try:
        # Not in mypy's Python 3.8, the oldest the packer runs under.
        import tomllib  # type: ignore[import]
    except ImportError:
        raise QuenzaError(
            "reading %s needs Python 3.11 or later (tomllib), to run the "
            "quenza command or as --python" % path)
    try:
        with open(path, "rb") as f:
            document = tomllib.load(f)
    except OSError as e:
        raise QuenzaError("cannot read %s: %s" % (path, e.strerror))
    except UnicodeDecodeError as e:
        raise QuenzaError("%s is not UTF-8 text: byte 0x%02x at offset %d"
                          % (path, e.object[e.start], e.start))
    except tomllib.TOMLDecodeError as e:
        raise QuenzaError("%s is not valid TOML: %s" % (path, e))
    if os.path.basename(path) == PYPROJECT:
        document = document.get("tool", {}).get("quenza")
        if not isinstance(document, dict):
            raise QuenzaError("%s has no [tool.quenza] table" % path)
    return document


# The name of the in-memory file hand_on writes; handed_on reads only a
# descriptor open on such a file, never a stray number's terminal or pipe.
_MEMORY_FILE = "quenza-settings"


def handed_on() -> Optional[Tuple[str, Table]]:
    """(path, table) handed on by the quenza command, or None."""
    text = os.environ.pop(SETTINGS_VARIABLE, None)
    if not text or not text.isdigit():
        return None
    fd = int(text)
    try:
        if not os.readlink("/proc/self/fd/%d" % fd).startswith(
                "/memfd:" + _MEMORY_FILE):
            return None
    except OSError:
        return None
    with os.fdopen(fd, "rb") as f:
        settings = json.loads(f.read().decode("utf-8", "surrogateescape"))
    return settings["path"], settings["table"]


def hand_on(path: str, table: Table,
            environment: MutableMapping[str, str]) -> None:
    """Hands (path, table) on to the packer run next in this process or
    in the program it executes: ``environment`` names the descriptor."""
    fd = os.memfd_create(_MEMORY_FILE, 0)  # inherited across exec
    os.write(fd, json.dumps({"path": path, "table": table}).encode(
        "utf-8", "surrogateescape"))
    os.lseek(fd, 0, os.SEEK_SET)
    environment[SETTINGS_VARIABLE] = str(fd)


def load() -> Optional[Tuple[str, Table]]:
    """(path, table) of the build file in the current directory, or None."""
    given = handed_on()
    if given is not None:
        return given
    path = find_build_file()
    if path is None:
        return None
    return path, read_build_file(path)


def applications(path: str, table: object) -> List[Table]:
    """The settings of each application of the build file: the top-level
    settings, overridden by those of each ``app`` table."""
    if not isinstance(table, dict):
        raise QuenzaError("%s: the quenza settings must be a table" % path)
    common = {k: v for k, v in table.items() if k != APPLICATIONS_KEY}
    apps = table.get(APPLICATIONS_KEY)
    if apps is None:
        return [common]
    if not isinstance(apps, list) or not apps or \
            not all(isinstance(a, dict) for a in apps):
        raise QuenzaError("%s: %r must be an array of tables ([[%s]]), one "
                          "per application" % (path, APPLICATIONS_KEY,
                                               APPLICATIONS_KEY))
    return [dict(common, **app) for app in apps]


def check_build_wide(path: str, apps: List[Table]) -> None:
    """QuenzaError when the applications differ in a setting of the whole
    build: one packer, under one interpreter, builds them all."""
    for key in BUILD_WIDE:
        if len({repr(app.get(key)) for app in apps}) > 1:
            raise QuenzaError("%s: %s applies to the whole build: set it "
                              "once, at the top" % (path, key))


def toml_value(value: object) -> str:
    """``value`` (str, bool, int, list of str) written as TOML."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, list):
        return "[" + ", ".join(toml_value(v) for v in value) + "]"
    # A JSON string with its non-ASCII letters kept is a TOML basic string.
    return json.dumps(value, ensure_ascii=False)


def format_build_file(settings: Mapping[str, object]) -> str:
    """The text of a quenza.toml holding ``settings`` ({key: value}, keys
    as the long options are named)."""
    lines = ["# Built with `quenza build`; every setting is a long option "
             "of `quenza build --help`.", ""]
    lines += ["%s = %s" % (key, toml_value(value))
              for key, value in settings.items()]
    return "\n".join(lines) + "\n"
