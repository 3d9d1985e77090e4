"""The command line: ``quenza build``, ``quenza init`` and ``quenza
inspect``, a thin layer over quenza.build, quenza.settings and
quenza.inspect_archive. Without --bootloader, ``build`` uses the bootloader
installed beside the packer, else this checkout's (quenza.checkout)."""

import argparse
import difflib
import os
import sys
from typing import Any, Dict, List, Optional, Sequence

from quenza import SUPPORTED_RANGE, QuenzaError, __version__
from quenza.base import progress
from quenza.compiled import pyz
from quenza.command import settings

BUILD_DESCRIPTION = """\
Package the Python application SCRIPT with the interpreter that runs the
packer (PYTHON) and the quenza bootloader into one executable DIR/NAME
(--onefile, the default) or into a folder DIR/NAME/ holding the executable
DIR/NAME/NAME and, in DIR/NAME/_internal/, the files it runs from
(--onedir). Several SCRIPTs are built in one go, each on its own; with
--share a file that several of them need is kept once, by the first, and
the others take it from there at run time (they must then stay together).

Without SCRIPT, the settings come from quenza.toml, or the [tool.quenza]
table of pyproject.toml, in the current directory (quenza init writes one);
options given on the command line override them.

Included: SCRIPT and every module it imports, transitively (the modules of
a console script's entry point too), the extension modules among them,
the data files inside every collected package, the dist-info or egg-info of
the distributions providing them, the application's own packages (beside
SCRIPT) whole once imported, what the rules files of the packer and of
--hooks-dir add for imports no source shows, Python's shared library and a
base_library.zip with what interpreter start-up needs, and every shared
library these need (libssl, libffi, libz, libstdc++, ...) found as the
dynamic loader would find it, except glibc's own and libgcc_s: the target
machine needs a glibc at least as new as the one `quenza inspect` reports.
The script and the modules in its directory tree carry their source text.
A summary goes to standard error and DIR/NAME-report.txt lists the largest
parts of the payload, with the imports that brought each, and the modules
imported but not found. See docs/packaging.md.

In a process that multiprocessing starts (spawn, forkserver, the resource
tracker) the executable runs what multiprocessing asked for instead of the
application; any other command line, "-c CODE" included, is the
application's own (docs/runtime.md).
"""

# The argument groups of a parser take the same add_argument as the parser.
_Group = argparse._ActionsContainer


def _level(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a zlib level: %r" % text)


def add_build_options(b: argparse.ArgumentParser) -> None:
    b.add_argument("scripts", metavar="SCRIPT", nargs="*",
                   help="the application's entry script; several build "
                        "several applications")
    _add_layout_options(b.add_argument_group("what is built, and where"))
    contents = b.add_argument_group("what goes in")
    _add_content_options(contents)
    _add_collection_options(contents)
    _add_form_options(contents)
    _add_trace_options(b.add_argument_group("the trace (quenza trace)"))
    _add_start_options(b.add_argument_group("how the executable starts"))
    _add_splash_options(b.add_argument_group("splash screen"))
    messages = b.add_argument_group("messages of the build")
    talk = messages.add_mutually_exclusive_group()
    talk.add_argument("-q", "--quiet", dest="verbosity", action="store_const",
                      const=progress.QUIET,
                      help="print only warnings and errors")
    talk.add_argument("-v", "--verbose", dest="verbosity",
                      action="store_const", const=progress.VERBOSE,
                      help="also list every file collected and why")
    messages.add_argument("--why", metavar="NAME", action="append", dest="why",
                          help="after the build, print the chain of imports "
                               "that brought the module or shared library "
                               "NAME (or why it is not carried); repeatable")
    b.set_defaults(source="own")


def _add_layout_options(g: _Group) -> None:
    mode = g.add_mutually_exclusive_group()
    mode.add_argument("--onefile", dest="onedir", action="store_false",
                      help="one self-extracting executable DIR/NAME "
                           "(default): its files are unpacked into a "
                           "private temporary directory at each start")
    mode.add_argument("--onedir", dest="onedir", action="store_true",
                      help="a folder DIR/NAME/ with the executable NAME "
                           "and its files in NAME/_internal/; starts "
                           "without unpacking")
    g.add_argument("--name", metavar="NAME",
                   help="name of the executable, a plain file name "
                        "(default: SCRIPT's name without .py)")
    g.add_argument("--distpath", metavar="DIR",
                   help="where to put the result (default: ./dist)")
    g.add_argument("--python", metavar="PYTHON",
                   help="the CPython to package, " + SUPPORTED_RANGE + ", built "
                        "with a shared library (default: the virtual "
                        "environment's python when quenza runs in one, "
                        "else python3); the packer runs under it")
    g.add_argument("--bootloader", metavar="PATH",
                   help="the quenza-boot executable to use (default: the "
                        "one installed with the packer, or "
                        "build/release/quenza-boot of this checkout, "
                        "built with cmake when missing)")
    g.add_argument("--contents-directory", metavar="DIR",
                   help="with --onedir: put the files into NAME/DIR/ "
                        "(default: _internal); '.' puts them beside the "
                        "executable")
    g.add_argument("--side-load", action="store_true",
                   help="write the archive to NAME.pkg beside the "
                        "executable instead of appending it")
    share = g.add_mutually_exclusive_group()
    share.add_argument("--share", dest="share", action="store_true",
                       help="with several applications: keep a file that "
                            "several need once, in the first; the others "
                            "refer to it and must stay beside it")
    share.add_argument("--no-share", dest="share", action="store_false",
                       help="each application carries all of its files "
                            "(the default)")


def _add_content_options(g: _Group) -> None:
    g.add_argument("--hidden-import", metavar="MODULE", action="append",
                   dest="hidden_imports",
                   help="also include MODULE (and its parent packages), "
                        "for imports the module finder cannot see; "
                        "repeatable")
    g.add_argument("--add-data", metavar="SRC[:DEST]", action="append",
                   dest="add_data",
                   help="also ship SRC (a file, a directory's content or "
                        "the matches of a glob) into the directory DEST "
                        "of the one the application runs from "
                        "(sys._ZEBPASS); '.' is its top, the default for a "
                        "file or glob, a directory's own name the default "
                        "for a directory; repeatable")


def _add_form_options(g: _Group) -> None:
    source = g.add_mutually_exclusive_group()
    source.add_argument("--no-source", dest="source", action="store_const",
                        const="none",
                        help="ship no source text: tracebacks and warnings "
                             "name files and line numbers without the lines")
    source.add_argument("--include-source", dest="source",
                        choices=("own", "all"),
                        help="whose source text is shipped for tracebacks, "
                             "warnings and inspect.getsource: own (the "
                             "default: the script and the modules in its "
                             "directory tree) or all (every module, the "
                             "standard library's too)")
    g.add_argument("--no-strip", dest="strip", action="store_false",
                   help="keep debug sections and symbol tables in the "
                        "copied shared libraries")
    g.add_argument("--compress", metavar="LEVEL", type=_level,
                   help="zlib level (0-9) for every unpacked file and "
                        "script, shared libraries included; default: "
                        "shared libraries and base_library.zip stored, "
                        "other data at level 6")


def _add_trace_options(g: _Group) -> None:
    g.add_argument("--no-trace", dest="use_trace", action="store_false",
                   help="do not read NAME.trace.toml (read by default "
                        "when it lies in the current directory)")
    g.add_argument("--trace-check", action="store_true",
                   help="fail when NAME.trace.toml holds a module, file, "
                        "directory or library that the build finds only "
                        "through the trace (for CI: a new dynamic import)")


def _add_start_options(g: _Group) -> None:
    g.add_argument("--python-option", metavar="TEXT", action="append",
                   dest="python_options",
                   help="an interpreter option the bootloader applies: "
                        "v (verbose imports), u (unbuffered streams), "
                        "O (optimize; also compiles with asserts removed), "
                        "'W ACTION' (a warning filter, e.g. 'W ignore'), "
                        "'X OPTION' (e.g. 'X utf8', 'X dev'), "
                        "hash_seed=N; repeatable")
    g.add_argument("--runtime-tmpdir", metavar="DIR",
                   help="one-file: unpack under DIR instead of "
                        "$TMPDIR or /tmp")
    g.add_argument("--ignore-signals", action="store_true",
                   help="one-file: the waiting parent process ignores "
                        "signals instead of passing them to the "
                        "application")
    g.add_argument("--onefile-cache", action="store_true",
                   help="one-file: unpack once per user into "
                        "$XDG_CACHE_HOME/quenza/apps/NAME-DIGEST (default "
                        "~/.cache/quenza/apps/...) and run later starts straight "
                        "from there; 'quenza cache clear' empties the cache")
    g.add_argument("--debug", action="store_true",
                   help="every start reports its steps on standard error, "
                        "as QUENZA_DEBUG=1 in its environment does")


def _add_splash_options(g: _Group) -> None:
    g.add_argument("--splash", metavar="IMAGE",
                   help="show IMAGE (PNG or GIF) in an undecorated window "
                        "centred on the screen, with the name of each file "
                        "being unpacked (one-file) drawn over its lower edge, "
                        "from the start until the application ends or closes "
                        "it (import quenza_splash: update_text(), close()). "
                        "Packs this "
                        "machine's Tcl/Tk 8.6 libraries, the libraries they "
                        "need (X11, Xft, fontconfig, freetype, ...) and Tk's "
                        "scripts; the target machine needs only an X display")
    g.add_argument("--splash-script", metavar="FILE",
                   help="with --splash: run the Tcl/Tk script FILE instead "
                        "of the default one. It sees the image as the byte "
                        "array $_image_data (image create photo -data "
                        "$_image_data), the file being unpacked in "
                        "$status_text (trace add variable status_text "
                        "write ...) and $tk_library; its exit, or closing "
                        "its last window, ends the splash screen only")
    g.add_argument("--splash-close-on-start", action="store_true",
                   help="with --splash: close the splash screen as soon as "
                        "SCRIPT begins, for applications that do not close "
                        "it themselves (quenza_splash.close())")


def _add_collection_options(b: _Group) -> None:
    def repeatable(flag, metavar, dest, text):
        b.add_argument(flag, metavar=metavar, action="append", dest=dest,
                       help=text + "; repeatable")

    repeatable("--hooks-dir", "DIR", "hooks_dirs",
               "also read rules files (NAME.py defining hook(rules), see "
               "docs/packaging.md) from DIR, before the packer's own")
    repeatable("--collect-submodules", "PKG", "collect_submodules",
               "include every submodule of the package PKG")
    repeatable("--collect-data", "PKG", "collect_data",
               "ship every data file under PKG's directory, its "
               "subpackages' too")
    repeatable("--collect-all", "PKG", "collect_all",
               "both --collect-submodules and --collect-data for PKG")
    repeatable("--copy-metadata", "DIST", "copy_metadata",
               "ship the dist-info or egg-info of the distribution DIST")
    repeatable("--exclude-module", "MOD", "exclude_modules",
               "leave out the module MOD and its submodules")
    repeatable("--add-binary", "SRC[:DEST]", "add_binary",
               "ship the shared library or program SRC at DEST (relative, "
               "default: SRC's name), executable and stripped")
    repeatable("--on-disk", "PKG", "on_disk",
               "ship the package PKG's modules as .pyc files in its "
               "directory, for code that lists or opens them by path")
    repeatable("--runtime-hook", "FILE", "runtime_hooks",
               "run the Python file FILE in the packed application before "
               "SCRIPT (in a namespace of its own)")


DEFAULTS = dict(onedir=False, distpath="dist", python="python3",
                hidden_imports=[], add_data=[], python_options=[],
                hooks_dirs=[], collect_submodules=[], collect_data=[],
                collect_all=[], copy_metadata=[], exclude_modules=[],
                add_binary=[], runtime_hooks=[], on_disk=[], why=[],
                ignore_signals=False, side_load=False, strip=True,
                debug=False, verbosity=progress.NORMAL, share=False,
                source="own", use_trace=True, trace_check=False)


class _Parser(argparse.ArgumentParser):
    """A parser that answers an unknown option with the usage of the
    command it was given to and the option closest to it. (Left to
    argparse, the top parser refuses it, with its own usage.)"""

    # Called as the base class is, with a list and no namespace.
    def parse_args(  # type: ignore[override]
            self, args: Optional[Sequence[str]] = None,
            namespace: Optional[argparse.Namespace] = None
    ) -> argparse.Namespace:
        given = sys.argv[1:] if args is None else list(args)
        if given[:1] and given[0].startswith("-") and not any(
                given[0] in a.option_strings for a in self._actions):
            # Before a command: argparse would only say one is missing.
            self.error("unrecognized arguments: %s%s"
                       % (given[0], _closest(self, given[:1])))
        parsed, extras = self.parse_known_args(given, namespace)
        if extras:
            command = getattr(parsed, "command", None)
            parser = _subparser(self, command) if command else self
            parser.error("unrecognized arguments: %s%s"
                         % (" ".join(extras), _closest(parser, extras)))
        return parsed


def _closest(parser: argparse.ArgumentParser, extras: List[str]) -> str:
    """" (did you mean --X?)" for the first unknown option of ``extras``
    close to one of ``parser``'s, else ""."""
    known = [o for a in parser._actions for o in a.option_strings
             if o.startswith("--")]
    for extra in extras:
        if extra.startswith("-"):
            close = difflib.get_close_matches(extra.split("=")[0], known, 1)
            if close:
                return " (did you mean %s?)" % close[0]
    return ""


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="quenza", allow_abbrev=False,
        description="Build and inspect quenza executables.")
    parser.add_argument("-V", "--version", action="version",
                        version="quenza " + __version__)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    b = commands.add_parser(
        "build", allow_abbrev=False, help="package a Python application",
        description=BUILD_DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    add_build_options(b)

    n = commands.add_parser(
        "init", allow_abbrev=False,
        help="write quenza.toml for SCRIPT from the options given",
        description="Write quenza.toml in the current directory: SCRIPT "
                    "and the build options given, as `quenza build` with "
                    "no SCRIPT then reads them.")
    add_build_options(n)
    n.add_argument("--force", action="store_true",
                   help="replace an existing quenza.toml")

    from quenza.command.trace import add_trace_command
    add_trace_command(commands)

    c = commands.add_parser(
        "cache", allow_abbrev=False,
        help="show or clear this user's caches: the build cache and the "
             "extraction cache (--onefile-cache)",
        description="The build cache keeps what builds computed (compiled "
                    "code, imports, stripped libraries; at most "
                    "QUENZA_CACHE_MAX bytes, default 2G, the entries used "
                    "least recently going first); the extraction cache "
                    "holds the files of --onefile-cache applications.")
    c.add_argument("action", nargs="?", choices=["show", "clear"],
                   default="show",
                   help="show (the default): what each cache holds; "
                        "clear: empty both, or the one --build or --apps "
                        "names (extractions that a running application "
                        "uses are kept)")
    which = c.add_mutually_exclusive_group()
    which.add_argument("--build", dest="caches", action="store_const",
                       const="build", help="clear the build cache only")
    which.add_argument("--apps", dest="caches", action="store_const",
                       const="apps", help="clear the extraction cache only")
    c.add_argument("--name", metavar="NAME",
                   help="clear only the extractions of the application "
                        "NAME (the extraction cache only)")

    i = commands.add_parser(
        "inspect", allow_abbrev=False,
        help="show what a quenza executable carries, extract or verify it",
        description="FILE is a one-file executable, a onedir folder or its "
                    "executable, or a side-loaded executable (its NAME.pkg "
                    "is read).")
    i.add_argument("--pyz", action="store_true",
                   help="also list the modules of each PYZ entry")
    i.add_argument("--json", action="store_true",
                   help="print the same as JSON")
    i.add_argument("--extract", metavar="NAME",
                   help="write the entry NAME out (to DIR/NAME)")
    i.add_argument("-o", "--output", metavar="DIR", default=".",
                   help="with --extract: where to write (default: .)")
    i.add_argument("--verify", action="store_true",
                   help="inflate every entry and check it against the "
                        "digest the packer recorded; exit status 1 on any "
                        "damage")
    i.add_argument("file", metavar="FILE",
                   help="the executable or onedir folder to read")
    return parser


def _subparser(parser: argparse.ArgumentParser,
               name: str) -> argparse.ArgumentParser:
    """The parser of the command ``name``."""
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            return action.choices[name]
    raise KeyError(name)


def _build_actions(parser: argparse.ArgumentParser
                   ) -> Dict[str, argparse.Action]:
    """{setting name: argparse action} of a build parser: the long
    option's name without its dashes."""
    subparser = _subparser(parser, "build")
    found: Dict[str, argparse.Action] = {}
    for action in subparser._actions:
        longs = [o for o in action.option_strings if o.startswith("--")]
        if longs and action.dest != "help":
            found[longs[0][2:]] = action
    return found


def given_options(argv: List[str]) -> Dict[str, Any]:
    """The build options given on the command line: {dest: value}."""
    parser = build_parser()
    for name in ("build", "init"):
        sub = _subparser(parser, name)
        sub.set_defaults(**{a.dest: None for a in sub._actions
                            if a.dest not in ("help", "scripts")})
    args = parser.parse_args(argv)
    return {k: v for k, v in vars(args).items()
            if v is not None and k not in ("command", "scripts", "force")}


def file_settings(path: str, table: object,
                  actions: Dict[str, argparse.Action]
                  ) -> List[Dict[str, Any]]:
    """[{dest: value}] of each application of a build file."""
    apps: List[Dict[str, Any]] = []
    for number, app in enumerate(settings.applications(path, table)):
        values: Dict[str, Any] = {}
        for key, value in app.items():
            if key == "script":
                if not isinstance(value, str):
                    raise QuenzaError("%s: script must be a string" % path)
                values["script"] = value
                continue
            action = actions.get(key)
            if action is None or key in ("scripts", "help"):
                raise QuenzaError("%s: unknown setting %r (the settings are "
                                  "the long options of quenza build)"
                                  % (path, key))
            values[action.dest] = _setting_value(path, key, action, value)
        if "script" not in values:
            raise QuenzaError("%s: application %d has no script" %
                              (path, number + 1))
        apps.append(values)
    return apps


def _setting_value(path: str, key: str, action: argparse.Action,
                   value: object) -> Any:
    if action.nargs == 0:
        if not isinstance(value, bool):
            raise QuenzaError("%s: %s takes true or false" % (path, key))
        if isinstance(action.const, bool):
            return action.const if value else not action.const
        return action.const if value else action.default
    if isinstance(action, argparse._AppendAction):
        value = [value] if isinstance(value, str) else value
        if not isinstance(value, list) or \
                not all(isinstance(v, str) for v in value):
            raise QuenzaError("%s: %s takes a string or a list of strings"
                              % (path, key))
        return value
    if not isinstance(value, (str, int)) or isinstance(value, bool):
        raise QuenzaError("%s: %s takes a string" % (path, key))
    if action.type is not None:
        try:
            return action.type(str(value))
        except argparse.ArgumentTypeError as e:
            raise QuenzaError("%s: %s: %s" % (path, key, e))
    return str(value)


def plan_build(argv: List[str]) -> List[Dict[str, Any]]:
    """[{dest: value}] of each application to build: the scripts on the
    command line, or the build file's applications, with the options given
    on the command line over them and the defaults under them."""
    parser = build_parser()
    args = parser.parse_args(argv)
    given = given_options(argv)
    if args.scripts:
        apps = [{"script": s} for s in args.scripts]
    else:
        loaded = settings.load()
        if loaded is None:
            raise QuenzaError("no SCRIPT given and no %s (or [tool.quenza] "
                              "in %s) here: give the script, or write the "
                              "file with quenza init SCRIPT"
                              % (settings.BUILD_FILE, settings.PYPROJECT))
        other = settings.passed_over(loaded[0])
        if other is not None:
            print("quenza: warning: reading the settings of %s; the "
                  "[tool.quenza] table of %s is not read (%s comes first)"
                  % (loaded[0], other, settings.BUILD_FILE), file=sys.stderr)
        settings.check_build_wide(loaded[0], settings.applications(*loaded))
        apps = file_settings(*loaded, _build_actions(parser))
    if len(apps) > 1 and "name" in given:
        raise QuenzaError("--name names one application; the build has %d"
                          % len(apps))
    return [dict(DEFAULTS, **dict(app, **given)) for app in apps]


def run_build(argv: List[str]) -> None:
    from quenza.pipeline.build import build_all
    from quenza.command.checkout import default_bootloader
    from quenza.native.interpreter import check_python_version
    from quenza.options.build_options import BuildOptions, check_options
    apps = plan_build(argv)
    reporter = progress.Reporter(apps[0]["verbosity"])
    fields = set(BuildOptions.__dataclass_fields__)
    applications = [BuildOptions(**{k: v for k, v in app.items()
                                    if k in fields}) for app in apps]
    for options, app in zip(applications, apps):
        _find_trace(options, app["use_trace"])
        if options.bootloader is None:
            # Checked first, so that a mistake is reported before a slow
            # build of the bootloader.
            check_python_version()
            check_options(options)
            options.bootloader = default_bootloader()
    for path in build_all(applications, reporter, apps[0]["share"]):
        print(path)


def _find_trace(options: Any, use_trace: bool) -> None:
    """Points ``options`` at the application's trace file, NAME.trace.toml
    in the current directory (beside the build file), when there is one."""
    from quenza.collection.trace_file import find_trace, trace_path
    from quenza.options.build_options import check_options
    check_options(options)
    if use_trace:
        options.trace = find_trace(".", options.name)
    if options.trace_check and options.trace is None:
        raise QuenzaError("--trace-check: no %s here%s" % (
            trace_path(".", options.name),
            "" if use_trace else " (--no-trace)"))


def run_init(argv: List[str]) -> None:
    args = build_parser().parse_args(argv)
    if not args.scripts:
        raise QuenzaError("quenza init needs the SCRIPT to build")
    for script in args.scripts:
        if not os.path.isfile(script):
            raise QuenzaError("script not found: %s (quenza init writes the "
                              "build file of an existing script)" % script)
    path = settings.BUILD_FILE
    if os.path.exists(path) and not args.force:
        raise QuenzaError("%s exists; --force replaces it" % path)
    values = init_settings(given_options(argv))
    if len(args.scripts) == 1:
        text = settings.format_build_file(dict(script=args.scripts[0],
                                               **values))
    else:
        text = settings.format_build_file(values) + "".join(
            "\n[[%s]]\nscript = %s\n" % (settings.APPLICATIONS_KEY,
                                         settings.toml_value(s))
            for s in args.scripts)
    try:
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    except OSError as e:
        raise QuenzaError("cannot write %s: %s" % (path, e.strerror))
    print(path)


def init_settings(given: Dict[str, Any]) -> Dict[str, Any]:
    """{setting name: value} of the options given, as a build file
    writes them."""
    values: Dict[str, Any] = {}
    for key, action in _build_actions(build_parser()).items():
        if action.dest not in given:
            continue
        value = given[action.dest]
        if action.nargs == 0:
            if value == action.const:
                values[key] = True
        else:
            values[key] = value
    return values


def run_cache(args: argparse.Namespace) -> None:
    from quenza.command import cache_command
    if args.action == "show":
        if args.caches or args.name:
            raise QuenzaError("--build, --apps and --name go with "
                              "quenza cache clear")
        print("\n".join(cache_command.describe()))
        return
    caches = args.caches or ("apps" if args.name else None)
    if caches in (None, "apps"):
        removed, kept = cache_command.clear_cache(args.name)
        print("removed %d cached extraction(s), kept %d in use"
              % (removed, kept))
    if caches in (None, "build"):
        files, size = cache_command.clear_build_cache()
        print("removed %s of the build cache (%s)"
              % (progress.plural(files, "file"), progress.format_size(size)))


def run_inspect(args: argparse.Namespace) -> int:
    from quenza.format import archive, names
    from quenza.command import inspect_archive
    if args.extract is not None:
        print(inspect_archive.extract(args.file, args.extract, args.output))
        return 0
    if args.verify:
        lines, whole = inspect_archive.verify(args.file)
        sys.stdout.write("\n".join(lines) + "\n")
        return 0 if whole else 1
    described = inspect_archive.describe(args.file)
    if args.json:
        sys.stdout.write(inspect_archive.format_json(described))
        return 0
    sys.stdout.write(inspect_archive.format_text(described))
    if args.pyz:
        info = archive.read_archive(described["archive"])
        for entry in info.toc:
            if entry.type_code == names.TYPE_PYZ:
                data = archive.read_entry_data(info, entry)
                index = pyz.read_pyz_index(data, same_python=False)
                print("PYZ %s: %d modules" % (entry.name, len(index)))
                for name in sorted(index):
                    is_package, offset, length = index[name]
                    print("  %10d %8d %s%s" % (
                        offset, length, name,
                        " (package)" if is_package else ""))
    return 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        if args.command == "build":
            run_build(argv)
        elif args.command == "init":
            run_init(argv)
        elif args.command == "trace":
            from quenza.command.trace import run_trace
            return run_trace(args)
        elif args.command == "cache":
            run_cache(args)
        else:
            return run_inspect(args)
    except QuenzaError as e:
        parser.exit(2, "quenza: error: %s\n" % e)
    except KeyboardInterrupt:
        # What was written has been removed on the way out.
        sys.stderr.write("quenza: interrupted; nothing was left behind\n")
        return 130
    return 0
