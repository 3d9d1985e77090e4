"""What a build is asked to do: BuildOptions, their checks, and the option
entries that carry them to the bootloader."""

import os
import sys
from dataclasses import dataclass, field
from typing import Iterable, List, Optional

from quenza import QuenzaError
from quenza.format import names
from quenza.options.values import check_hash_seed, check_x_option


@dataclass
class BuildOptions:
    script: str
    name: Optional[str] = None          # default: the script's stem
    distpath: str = "dist"
    onedir: bool = False
    bootloader: Optional[str] = None    # the quenza-boot executable; needed
    hidden_imports: List[str] = field(default_factory=list)
    add_data: List[str] = field(default_factory=list)  # "SRC[:DEST]"
    python_options: List[str] = field(default_factory=list)
    contents_directory: Optional[str] = None  # onedir default: _internal;
    #                                             "." keeps the flat layout
    runtime_tmpdir: Optional[str] = None
    ignore_signals: bool = False
    onefile_cache: bool = False         # reuse the extraction across runs
    side_load: bool = False
    strip: bool = True
    compress: Optional[int] = None      # zlib level for every file entry
    splash: Optional[str] = None        # splash image (PNG or GIF)
    splash_script: Optional[str] = None  # Tcl script in place of the default
    debug: bool = False                 # every start reports its steps
    digests: bool = True                # record a digest of every entry
    splash_close_on_start: bool = False  # close it as the entry script begins
    hooks_dirs: List[str] = field(default_factory=list)  # rules directories
    collect_submodules: List[str] = field(default_factory=list)
    collect_data: List[str] = field(default_factory=list)
    collect_all: List[str] = field(default_factory=list)
    copy_metadata: List[str] = field(default_factory=list)
    exclude_modules: List[str] = field(default_factory=list)
    add_binary: List[str] = field(default_factory=list)  # "SRC[:DEST]"
    runtime_hooks: List[str] = field(default_factory=list)  # Python files
    source: str = "own"                 # sources.OWN, ALL or NONE
    on_disk: List[str] = field(default_factory=list)  # packages as files
    trace: Optional[str] = None         # the application's NAME.trace.toml
    trace_check: bool = False           # fail on what only the trace finds
    why: List[str] = field(default_factory=list)  # modules or libraries


DEFAULT_CONTENTS_DIRECTORY = "_internal"
FLAT = "."


def contents_directory(options: BuildOptions) -> str:
    """Where a onedir build puts its files under DIR/NAME: "" for the flat
    layout (beside the executable)."""
    directory = options.contents_directory
    if not options.onedir or directory is None or directory == FLAT:
        return ""
    return directory


def interpreter_option_name(text: str) -> bool:
    """True when the bootloader reads ``text``, as the name of any entry, as
    an interpreter option."""
    if text in ("v", "verbose", "u", "unbuffered", "O", "optimize"):
        return True
    if text.startswith(("W ", "X ")):
        return True
    return _is_hash_seed(text)


def _is_hash_seed(text: str) -> bool:
    return text.startswith("hash_seed") and \
        text[len("hash_seed"):len("hash_seed") + 1] in ("", " ", "=")


def optimize_level(python_options: Iterable[str]) -> int:
    return min(2, sum(1 for o in python_options if o in ("O", "optimize")))


def option_texts(options: BuildOptions) -> List[str]:
    """The option entries' names: the interpreter options as given, then the
    bootloader's own."""
    texts = list(options.python_options)
    if contents_directory(options):
        texts.append(names.OPTION_CONTENTS_DIRECTORY + " " +
                     contents_directory(options))
    if options.runtime_tmpdir:
        texts.append(names.OPTION_RUNTIME_TMPDIR + " " + options.runtime_tmpdir)
    if options.ignore_signals:
        texts.append(names.OPTION_IGNORE_SIGNALS)
    if options.debug:
        texts.append(names.OPTION_DEBUG)
    if options.onefile_cache:
        # The archive writer appends the digest.
        texts.append(names.OPTION_ONEFILE_CACHE)
    return texts


def check_options(options: BuildOptions) -> BuildOptions:
    """Fills the defaults of ``options`` and rejects what cannot work;
    calling it again changes nothing."""
    if options.name is None:
        options.name = os.path.splitext(os.path.basename(options.script))[0]
    check_name(options.name)
    if options.contents_directory is not None:
        if not options.onedir:
            raise QuenzaError("--contents-directory needs --onedir")
        _check_contents_directory(options.contents_directory)
    elif options.onedir:
        options.contents_directory = DEFAULT_CONTENTS_DIRECTORY
    if options.onefile_cache and options.onedir:
        raise QuenzaError("--onefile-cache needs --onefile")
    if options.splash_script and not options.splash:
        raise QuenzaError("--splash-script needs --splash")
    if options.splash_close_on_start and not options.splash:
        raise QuenzaError("--splash-close-on-start needs --splash")
    for text in options.python_options:
        if text[:2] == "X ":
            check_x_option(text)
        elif _is_hash_seed(text):
            check_hash_seed(text, text[len("hash_seed") + 1:])
    if options.compress is not None and not 0 <= options.compress <= 9:
        raise QuenzaError("--compress takes a zlib level from 0 to 9")
    return options


def check_name(name: str) -> None:
    """QuenzaError unless ``name`` can be the executable's file name."""
    why = None
    if not name:
        why = "it is empty"
    elif "/" in name:
        why = "it holds '/'; choose the directory with --distpath"
    elif name in (".", ".."):
        why = "'.' and '..' name directories"
    elif "\0" in name:
        why = "it holds a NUL character"
    if why:
        raise QuenzaError("--name %r is not a plain file name: %s"
                          % (name, why))


def _check_contents_directory(path: str) -> None:
    if path == FLAT:
        return
    parts = path.split("/")
    if path.startswith("/") or any(p in ("", ".", "..") for p in parts):
        raise QuenzaError("--contents-directory must be a relative path "
                          "without '.' or '..' (or '.' alone for the flat "
                          "layout): %r" % path)


def warn_unknown_options(options: BuildOptions) -> None:
    for text in options.python_options:
        if not interpreter_option_name(text):
            print("quenza: warning: --python-option %r is not an option the "
                  "bootloader knows; stored anyway" % text, file=sys.stderr)
