"""The trace file, NAME.trace.toml: what ``quenza trace`` saw an application
use while it ran, for ``quenza build`` to carry. It is TOML, of a small
subset written and read here (the packer reads it on Python 3.8 too, which
has no tomllib): top-level keys whose values are strings or arrays of
inline tables of strings, one table per line, sorted, each with a "why".

Places are kept relative to what they lie in, so that a trace made on one
machine builds on another with the same packages: ``{package = "foo",
path = "data/x.json"}`` in a package's directory, ``{beside = "script",
path = ...}`` in the script's directory tree, ``{prefix = "prefix" or
"base", path = ...}`` under sys.prefix or sys.base_prefix."""

import json
import os
from dataclasses import dataclass, field
from typing import Dict, Iterable, List, Optional, Tuple

from quenza import QuenzaError

SUFFIX = ".trace.toml"
# The sections, in the order they are written.
SECTIONS = ("modules", "files", "directories", "libraries", "unpacked",
            "warnings")
# The keys of an entry, in the order they are written; "why" comes last
# and is not part of what makes two entries the same.
KEYS = ("name", "package", "beside", "prefix", "path", "found", "call",
        "why")
WHY = "why"
HEADER = """\
# What `quenza trace` saw the application use while it ran. `quenza build`
# carries it: modules as --hidden-import, files and libraries at their
# place. "unpacked" lies outside every package, prefix and the script's
# directory, and is never packed. Another `quenza trace` adds to this file.
"""

Entry = Dict[str, str]


@dataclass
class Trace:
    python: str = ""                  # "3.11", of the traced interpreter
    sections: Dict[str, List[Entry]] = field(
        default_factory=lambda: {name: [] for name in SECTIONS})

    def entries(self, section: str) -> List[Entry]:
        return self.sections[section]

    def add(self, other: "Trace") -> None:
        """Adds ``other``'s entries to this trace's; an entry already here
        keeps its own reason."""
        self.python = self.python or other.python
        for section in SECTIONS:
            have = {identity(e) for e in self.sections[section]}
            for entry in other.sections[section]:
                if identity(entry) not in have:
                    have.add(identity(entry))
                    self.sections[section].append(dict(entry))

    def count(self) -> int:
        return sum(len(self.sections[s]) for s in SECTIONS)


def identity(entry: Entry) -> Tuple[Tuple[str, str], ...]:
    """What makes two entries the same: every key but the reason."""
    return tuple(sorted((k, v) for k, v in entry.items() if k != WHY))


def from_recorded(documents: Iterable[dict]) -> Trace:
    """The trace of what the recorder wrote, one JSON document per traced
    process."""
    trace = Trace()
    for document in documents:
        one = Trace(python=str(document.get("python", "")))
        for section in SECTIONS:
            one.sections[section] = [
                {k: str(v) for k, v in e.items() if k in KEYS}
                for e in document.get(section, []) if isinstance(e, dict)]
        trace.add(one)
    return trace


def _sort_key(entry: Entry) -> Tuple[str, ...]:
    return tuple(entry.get(k, "") for k in KEYS)


def _string(text: str) -> str:
    # A JSON string with its non-ASCII letters kept is a TOML basic
    # string (JSON's escapes are a subset of TOML's).
    return json.dumps(text, ensure_ascii=False)


def format_trace(trace: Trace) -> str:
    """The text of the trace file."""
    lines = [HEADER, "python = %s" % _string(trace.python)]
    for section in SECTIONS:
        entries = sorted(trace.sections[section], key=_sort_key)
        lines.append("")
        if not entries:
            lines.append("%s = []" % section)
            continue
        lines.append("%s = [" % section)
        for entry in entries:
            keys = [k for k in KEYS if k in entry]
            lines.append("  {%s}," % ", ".join(
                "%s = %s" % (k, _string(entry[k])) for k in keys))
        lines.append("]")
    return "\n".join(lines) + "\n"


def write_trace(path: str, trace: Trace) -> None:
    try:
        with open(path + ".part", "w", encoding="utf-8") as f:
            f.write(format_trace(trace))
        os.replace(path + ".part", path)
    except OSError as e:
        raise QuenzaError("cannot write %s: %s" % (path, e.strerror))


def read_trace(path: str) -> Trace:
    """The trace in the file at ``path``; QuenzaError naming the file and
    line when it is not a trace file."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError as e:
        raise QuenzaError("cannot read %s: %s" % (path, e.strerror))
    except UnicodeDecodeError:
        raise QuenzaError("%s is not UTF-8 text" % path)
    document = parse(text, path)
    trace = Trace(python=_text_value(document.get("python", ""), path,
                                     "python"))
    for section in SECTIONS:
        value = document.get(section, [])
        if not isinstance(value, list) or \
                not all(isinstance(e, dict) for e in value):
            raise QuenzaError("%s: %s must be an array of tables"
                              % (path, section))
        for entry in value:
            for key, item in entry.items():
                if key not in KEYS or not isinstance(item, str):
                    raise QuenzaError("%s: %s: %s = %r is not a trace entry's "
                                      "key and string" % (path, section, key,
                                                          item))
        trace.sections[section] = value
    return trace


def _text_value(value: object, path: str, key: str) -> str:
    if not isinstance(value, str):
        raise QuenzaError("%s: %s must be a string" % (path, key))
    return value


class _Parser:
    """A reader of the TOML this module writes, and a little more (literal
    strings, integers, booleans, nested arrays, comments anywhere a line
    may end), so that a hand-edited file reads."""

    def __init__(self, text: str, path: str) -> None:
        self.text = text
        self.path = path
        self.at = 0

    def fail(self, what: str) -> QuenzaError:
        line = self.text.count("\n", 0, self.at) + 1
        return QuenzaError("%s line %d: %s" % (self.path, line, what))

    def skip(self, newlines: bool) -> None:
        while self.at < len(self.text):
            c = self.text[self.at]
            if c in " \t" or (newlines and c in "\r\n"):
                self.at += 1
            elif c == "#":
                end = self.text.find("\n", self.at)
                self.at = len(self.text) if end < 0 else end
            else:
                return

    def peek(self) -> str:
        return self.text[self.at:self.at + 1]

    def expect(self, c: str) -> None:
        if self.peek() != c:
            found = self.peek() or "the end"
            raise self.fail("expected %r, found %r" % (c, found))
        self.at += 1

    def document(self) -> Dict[str, object]:
        result: Dict[str, object] = {}
        while True:
            self.skip(newlines=True)
            if self.at >= len(self.text):
                return result
            key = self.pair(result)
            if self.peek() not in ("", "\n", "\r"):
                raise self.fail("unexpected %r after the value of %s"
                                % (self.peek(), key))

    def pair(self, result: Dict[str, object]) -> str:
        """Reads ``key = value`` into ``result``; returns the key."""
        key = self.key()
        if key in result:
            raise self.fail("%s is set twice" % key)
        self.skip(newlines=False)
        self.expect("=")
        self.skip(newlines=False)
        result[key] = self.value()
        self.skip(newlines=False)
        return key

    def key(self) -> str:
        if self.peek() in ('"', "'"):
            return self.string()
        start = self.at
        while self.peek() and (self.peek().isalnum() or self.peek() in "_-"):
            self.at += 1
        if start == self.at:
            raise self.fail("expected a key, found %r" % self.peek())
        return self.text[start:self.at]

    def value(self) -> object:
        c = self.peek()
        if c in ('"', "'"):
            return self.string()
        if c == "[":
            return self.array()
        if c == "{":
            return self.table()
        start = self.at
        while self.peek() and self.peek() not in " \t\r\n,]}#":
            self.at += 1
        word = self.text[start:self.at]
        if word in ("true", "false"):
            return word == "true"
        try:
            return int(word.replace("_", ""))
        except ValueError:
            self.at = start
            raise self.fail("not a value this reader knows: %r" % word)

    def string(self) -> str:
        quote = self.peek()
        self.at += 1
        if quote == "'":
            end = self.text.find("'", self.at)
            if end < 0 or "\n" in self.text[self.at:end]:
                raise self.fail("unterminated string")
            value = self.text[self.at:end]
            self.at = end + 1
            return value
        parts: List[str] = []
        while True:
            c = self.peek()
            if c in ("", "\n"):
                raise self.fail("unterminated string")
            self.at += 1
            if c == '"':
                return "".join(parts)
            if c != "\\":
                parts.append(c)
                continue
            parts.append(self.escape())

    def escape(self) -> str:
        c = self.peek()
        self.at += 1
        simple = {"b": "\b", "t": "\t", "n": "\n", "f": "\f", "r": "\r",
                  '"': '"', "\\": "\\"}
        if c in simple:
            return simple[c]
        if c in ("u", "U"):
            digits = self.text[self.at:self.at + (4 if c == "u" else 8)]
            try:
                code = int(digits, 16)
                self.at += len(digits)
                if 0xD800 <= code <= 0xDFFF:
                    raise ValueError(code)
                return chr(code)
            except ValueError:
                pass
        raise self.fail("bad escape \\%s" % c)

    def array(self) -> List[object]:
        self.expect("[")
        items: List[object] = []
        while True:
            self.skip(newlines=True)
            if self.peek() == "]":
                self.at += 1
                return items
            items.append(self.value())
            self.skip(newlines=True)
            if self.peek() == ",":
                self.at += 1
            elif self.peek() != "]":
                raise self.fail("expected ',' or ']' in an array")

    def table(self) -> Dict[str, object]:
        self.expect("{")
        result: Dict[str, object] = {}
        self.skip(newlines=False)
        if self.peek() == "}":
            self.at += 1
            return result
        while True:
            self.skip(newlines=False)
            self.pair(result)
            if self.peek() == "}":
                self.at += 1
                return result
            self.expect(",")


def parse(text: str, path: str = "<text>") -> Dict[str, object]:
    """The top-level table of the TOML ``text``, of the subset _Parser
    reads; QuenzaError naming ``path`` and the line otherwise."""
    return _Parser(text, path).document()


def trace_path(directory: str, name: str) -> str:
    return os.path.join(directory, name + SUFFIX)


def find_trace(directory: str, name: str) -> Optional[str]:
    """NAME.trace.toml in ``directory`` when it exists."""
    path = trace_path(directory, name)
    return path if os.path.isfile(path) else None
