"""The command line: ``quenza build`` and ``quenza inspect``, a thin layer
over quenza.build and quenza.archive. Without --bootloader, ``build`` uses
the bootloader of this checkout (quenza.checkout), built when missing."""

import argparse
import sys

from . import QuenzaError, archive, glibc_floor, pyz

BUILD_DESCRIPTION = """\
Package the Python application SCRIPT with the interpreter that runs this
packer (PYTHON) and the quenza bootloader into one executable DIR/NAME
(--onefile, the default) or into a directory DIR/NAME/ holding the
executable DIR/NAME/NAME and the files it runs from (--onedir).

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
A summary goes to
standard error and DIR/NAME-report.txt lists the modules imported but not
found. See docs/packaging.md.

In a process that multiprocessing starts (spawn, forkserver, the resource
tracker) the executable runs what multiprocessing asked for instead of the
application; any other command line, "-c CODE" included, is the
application's own (docs/runtime.md).
"""


def _level(text):
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a zlib level: %r" % text)


def build_parser():
    parser = argparse.ArgumentParser(
        prog="quenza", allow_abbrev=False,
        description="Build and inspect quenza executables.")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    b = commands.add_parser(
        "build", allow_abbrev=False, help="package a Python application",
        description=BUILD_DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    mode = b.add_mutually_exclusive_group()
    mode.add_argument("--onefile", dest="onedir", action="store_false",
                      help="one self-extracting executable DIR/NAME "
                           "(default): its files are unpacked into a "
                           "private temporary directory at each start")
    mode.add_argument("--onedir", dest="onedir", action="store_true",
                      help="a directory DIR/NAME/ with the executable NAME "
                           "and its files beside it; starts without "
                           "unpacking")
    b.set_defaults(onedir=False)
    b.add_argument("--name", metavar="NAME",
                   help="name of the executable (default: SCRIPT's name "
                        "without .py)")
    b.add_argument("--distpath", metavar="DIR", default="dist",
                   help="where to put the result (default: ./dist)")
    b.add_argument("--python", metavar="PYTHON", default="python3",
                   help="the interpreter to package, 3.8 to 3.12, built "
                        "with a shared library (default: python3); the "
                        "packer runs under it")
    b.add_argument("--bootloader", metavar="PATH",
                   help="the quenza-boot executable to use (default: "
                        "build/release/quenza-boot of this checkout, "
                        "built with cmake when missing)")
    b.add_argument("--hidden-import", metavar="MODULE", action="append",
                   default=[], dest="hidden_imports",
                   help="also include MODULE (and its parent packages), "
                        "for imports the module finder cannot see; "
                        "repeatable")
    b.add_argument("--add-data", metavar="SRC[:DEST]", action="append",
                   default=[], dest="add_data",
                   help="also ship the file or directory SRC, at DEST "
                        "(relative, default: SRC's name) in the directory "
                        "the application runs from (sys._ZEBPASS); "
                        "repeatable")
    _add_collection_options(b)
    b.add_argument("--python-option", metavar="TEXT", action="append",
                   default=[], dest="python_options",
                   help="an interpreter option the bootloader applies: "
                        "v (verbose imports), u (unbuffered streams), "
                        "O (optimize; also compiles with asserts removed), "
                        "'W ACTION' (a warning filter, e.g. 'W ignore'), "
                        "'X OPTION' (e.g. 'X utf8', 'X dev'), "
                        "hash_seed=N; repeatable")
    b.add_argument("--contents-directory", metavar="DIR",
                   help="with --onedir: put the files into NAME/DIR/ "
                        "instead of beside the executable")
    b.add_argument("--runtime-tmpdir", metavar="DIR",
                   help="one-file: unpack under DIR instead of "
                        "$TMPDIR or /tmp")
    b.add_argument("--ignore-signals", action="store_true",
                   help="one-file: the waiting parent process ignores "
                        "signals instead of passing them to the "
                        "application")
    b.add_argument("--onefile-cache", action="store_true",
                   help="one-file: unpack once per user into "
                        "$XDG_CACHE_HOME/quenza/apps/NAME-DIGEST (default "
                        "~/.cache/quenza/apps/...) and run later starts straight "
                        "from there; 'quenza cache clear' empties the cache")
    b.add_argument("--side-load", action="store_true",
                   help="write the archive to NAME.pkg beside the "
                        "executable instead of appending it")
    source = b.add_mutually_exclusive_group()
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
    b.set_defaults(source="own")
    b.add_argument("--no-strip", dest="strip", action="store_false",
                   help="keep debug sections and symbol tables in the copied shared libraries")
    b.add_argument("--compress", metavar="LEVEL", type=_level,
                   help="zlib level (0-9) for every unpacked file and "
                        "script, shared libraries included; default: "
                        "shared libraries and base_library.zip stored, "
                        "other data at level 6")
    b.add_argument("--splash", metavar="IMAGE",
                   help="show IMAGE (PNG or GIF) in an undecorated window "
                        "centred on the screen, with the name of each file "
                        "being unpacked (one-file) drawn over its lower edge, "
                        "from the start until the application ends or closes "
                        "it (import quenza_splash: update_text(), close()). "
                        "Packs this "
                        "machine's Tcl/Tk 8.6 libraries and Tk's scripts; "
                        "the target machine needs an X display and the X11, "
                        "Xft, fontconfig and freetype libraries libtk uses, "
                        "not Tcl/Tk itself")
    b.add_argument("--splash-script", metavar="FILE",
                   help="with --splash: run the Tcl/Tk script FILE instead "
                        "of the default one. It sees the image as the byte "
                        "array $_image_data (image create photo -data "
                        "$_image_data), the file being unpacked in "
                        "$status_text (trace add variable status_text "
                        "write ...) and $tk_library; its exit, or closing "
                        "its last window, ends the splash screen only")
    b.add_argument("--splash-close-on-start", action="store_true",
                   help="with --splash: close the splash screen as soon as "
                        "SCRIPT begins, for applications that do not close "
                        "it themselves (quenza_splash.close())")
    b.add_argument("script", metavar="SCRIPT",
                   help="the application's entry script")

    c = commands.add_parser(
        "cache", allow_abbrev=False,
        help="manage this user's extraction cache (--onefile-cache)")
    c.add_argument("action", choices=["clear"],
                   help="clear: remove the cached extractions (of NAME "
                        "only, with --name) that no running application "
                        "uses")
    c.add_argument("--name", metavar="NAME",
                   help="only the entries of the application NAME")

    i = commands.add_parser(
        "inspect", allow_abbrev=False,
        help="list the cookie and TOC of a quenza executable or archive")
    i.add_argument("--pyz", action="store_true",
                   help="also list the modules of each PYZ entry")
    i.add_argument("file", metavar="FILE")
    return parser


def _add_collection_options(b):
    def repeatable(flag, metavar, dest, text):
        b.add_argument(flag, metavar=metavar, action="append", default=[],
                       dest=dest, help=text + "; repeatable")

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
    repeatable("--runtime-hook", "FILE", "runtime_hooks",
               "run the Python file FILE in the packed application before "
               "SCRIPT (in a namespace of its own)")


def run_build(args):
    from .build import build
    from .checkout import checkout_bootloader
    from .interpreter import check_python_version
    from .options import BuildOptions, check_options
    options = BuildOptions(
        script=args.script, name=args.name, distpath=args.distpath,
        onedir=args.onedir, bootloader=args.bootloader,
        hidden_imports=args.hidden_imports, add_data=args.add_data,
        python_options=args.python_options,
        contents_directory=args.contents_directory,
        runtime_tmpdir=args.runtime_tmpdir,
        ignore_signals=args.ignore_signals, side_load=args.side_load,
        onefile_cache=args.onefile_cache,
        strip=args.strip, compress=args.compress,
        splash=args.splash, splash_script=args.splash_script,
        splash_close_on_start=args.splash_close_on_start,
        hooks_dirs=args.hooks_dirs,
        collect_submodules=args.collect_submodules,
        collect_data=args.collect_data, collect_all=args.collect_all,
        copy_metadata=args.copy_metadata,
        exclude_modules=args.exclude_modules, add_binary=args.add_binary,
        runtime_hooks=args.runtime_hooks,
        source=args.source)
    if options.bootloader is None:
        # Checked first, so that a mistake is reported before a slow build.
        check_python_version()
        check_options(options)
        options.bootloader = checkout_bootloader()
    print(build(options))


def run_inspect(args):
    info = archive.read_archive(args.file)
    sys.stdout.write(archive.format_listing(info))
    sys.stdout.write(glibc_floor.describe(info))
    if args.pyz:
        for entry in info.toc:
            if entry.type_code == archive.TYPE_PYZ:
                data = archive.read_entry_data(info, entry)
                index = pyz.read_pyz_index(data, same_python=False)
                print("PYZ %s: %d modules" % (entry.name, len(index)))
                for name in sorted(index):
                    is_package, offset, length = index[name]
                    print("  %10d %8d %s%s" % (offset, length, name,
                                              " (package)" if is_package
                                              else ""))


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        if args.command == "build":
            run_build(args)
        elif args.command == "cache":
            from .cache import clear_cache
            removed, kept = clear_cache(args.name)
            print("removed %d cached extraction(s), kept %d in use"
                  % (removed, kept))
        else:
            run_inspect(args)
    except QuenzaError as e:
        parser.exit(2, "quenza: error: %s\n" % e)
    return 0
