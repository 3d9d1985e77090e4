"""Building an application: the bundle of files and archive entries, and the
two ways of writing it out, onedir (files on disk beside the executable)
and one-file (files carried in the executable's archive as 'b' and 'x'
entries, unpacked by the bootloader at start)."""

import importlib.util
import io
import marshal
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import zipfile
from dataclasses import dataclass, field
from typing import List, Optional

from . import QuenzaError, SUPPORTED_VERSIONS
from . import archive, collect, pyz, splash

BOOTSTRAP_NAME = "qnz_bootstrap"
PYZ_NAME = "PYZ.pyz"
BASE_LIBRARY = "base_library.zip"
# Always copied: base_library.zip's deflated codecs need it.
ALWAYS_EXTENSIONS = ("zlib",)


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
    contents_directory: Optional[str] = None
    runtime_tmpdir: Optional[str] = None
    ignore_signals: bool = False
    side_load: bool = False
    strip: bool = True
    compress: Optional[int] = None      # zlib level for every file entry
    splash: Optional[str] = None        # splash image (PNG or GIF)
    splash_script: Optional[str] = None  # Tcl script in place of the default


@dataclass
class BundleFile:
    """A file the application needs on disk, relative to its run directory.
    ``binary`` files (shared libraries, extension modules) get mode 0700
    when unpacked and are stripped of debug sections and unneeded symbols."""
    dest: str
    source: Optional[str] = None
    data: bytes = b""
    binary: bool = False


@dataclass
class Bundle:
    """What the application consists of: files for the run directory and
    archive entries (options, bootstrap modules, PYZ, scripts, and whatever
    else the bootloader reads from the archive, such as a splash resource).
    The layouts put the files first, then ``entries`` in their order."""
    python_version: int
    python_library: str
    files: List[BundleFile] = field(default_factory=list)
    entries: List[archive.Entry] = field(default_factory=list)


def check_python_version(version=None):
    version = tuple((version or sys.version_info)[:2])
    if version not in SUPPORTED_VERSIONS:
        raise QuenzaError(
            "Python %d.%d (%s) is not supported: use Python 3.8 to 3.12"
            % (version[0], version[1], sys.executable))


def python_library():
    """Path of this interpreter's shared library; QuenzaError when it has
    none (a static-only build)."""
    soname = sysconfig.get_config_var("INSTSONAME")
    libdir = sysconfig.get_config_var("LIBDIR")
    shared = sysconfig.get_config_var("Py_ENABLE_SHARED")
    path = os.path.join(libdir or "", soname or "")
    if not shared or not soname or ".so" not in soname or \
            not os.path.isfile(path):
        raise QuenzaError(
            "no shared Python library for %s (looked for %s): rebuild "
            "Python with --enable-shared" % (sys.executable, path))
    return path


def optimize_level(python_options):
    return min(2, sum(1 for o in python_options if o in ("O", "optimize")))


def compile_module(module, optimize=0):
    """The code object of a collected module, named by its run-directory
    file name so that tracebacks show the application's own files."""
    try:
        with open(module.source, "rb") as f:
            source = f.read()
    except OSError as e:
        raise QuenzaError("cannot read %s: %s" % (module.source, e.strerror))
    try:
        return compile(source, module.filename, "exec", dont_inherit=True,
                       optimize=optimize)
    except (SyntaxError, ValueError) as e:
        raise QuenzaError("cannot compile %s: %s" % (module.source, e))


def _pyc(code):
    """A timestamp .pyc with time and size 0: there is no source to check
    it against."""
    return importlib.util.MAGIC_NUMBER + bytes(12) + \
        marshal.dumps(code)


def build_base_library(optimize=0):
    """base_library.zip: what start-up imports, stored, and the rest of the
    encodings package, deflated (zipimport inflates with the zlib extension
    module from lib-dynload)."""
    startup = collect.startup_modules()
    names = startup + [n for n in collect.encodings_modules()
                       if n not in startup]
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as zf:
        for name in names:
            module = collect.find_source(name)
            info = zipfile.ZipInfo(module.filename[:-3] + ".pyc",
                                   (1980, 1, 1, 0, 0, 0))
            if name not in startup:
                info.compress_type = zipfile.ZIP_DEFLATED
            zf.writestr(info, _pyc(compile_module(module, optimize)))
    return buffer.getvalue(), set(names)


def bootstrap_code():
    path = os.path.join(os.path.dirname(__file__), "qnz_bootstrap.py")
    with open(path, "rb") as f:
        return compile(f.read(), "qnz_bootstrap.py", "exec",
                       dont_inherit=True)


def interpreter_option_name(text):
    """True when the bootloader reads ``text``, as the name of any entry, as
    an interpreter option."""
    if text in ("v", "verbose", "u", "unbuffered", "O", "optimize"):
        return True
    if text.startswith(("W ", "X ")):
        return True
    return text.startswith("hash_seed") and \
        text[len("hash_seed"):len("hash_seed") + 1] in ("", " ", "=")


def option_texts(options):
    """The option entries' names: the interpreter options as given, then the
    bootloader's own."""
    texts = list(options.python_options)
    if options.contents_directory:
        texts.append("qnz-contents-directory " + options.contents_directory)
    if options.runtime_tmpdir:
        texts.append("qnz-runtime-tmpdir " + options.runtime_tmpdir)
    if options.ignore_signals:
        texts.append("qnz-bootloader-ignore-signals")
    return texts


def added_data(specs):
    """(source, dest) of every file that --add-data SRC[:DEST] names: a
    file, or a directory taken with everything in it, placed at DEST
    (default: SRC's own name) in the run directory."""
    files = []
    for spec in specs:
        source, _, dest = spec.partition(":")
        dest = (dest or os.path.basename(os.path.normpath(source))).strip("/")
        parts = dest.split("/")
        if not dest or any(p in ("", ".", "..") for p in parts):
            raise QuenzaError("--add-data %s: DEST must be a relative path "
                              "without '.' or '..'" % spec)
        if os.path.isfile(source) and interpreter_option_name(dest):
            raise QuenzaError("--add-data %s: the bootloader would read the "
                              "entry name %r as an interpreter option"
                              % (spec, dest))
        if os.path.isfile(source):
            files.append((source, dest))
        elif os.path.isdir(source):
            for top, dirs, names in os.walk(source):
                dirs.sort()
                for name in sorted(names):
                    path = os.path.join(top, name)
                    rel = os.path.relpath(path, source).replace(os.sep, "/")
                    files.append((path, dest + "/" + rel))
        else:
            raise QuenzaError("--add-data %s: %s not found" % (spec, source))
    return files


def make_bundle(options):
    """Collects and compiles the application of ``options`` into a Bundle."""
    check_python_version()
    script = options.script
    if not os.path.isfile(script):
        raise QuenzaError("script not found: %s" % script)
    script_name = os.path.splitext(os.path.basename(script))[0]
    if interpreter_option_name(script_name):
        raise QuenzaError(
            "the bootloader would read the name of %s as the interpreter "
            "option %r: rename the script" % (script, script_name))
    library = python_library()
    optimize = optimize_level(options.python_options)
    found = collect.collect(script, options.hidden_imports)
    for name in found.missing:
        print("quenza: warning: module %s, imported by the application, "
              "not found" % name, file=sys.stderr)
    base_zip, base_names = build_base_library(optimize)

    bundle = Bundle(python_version=sys.version_info[0] * 100 +
                    sys.version_info[1],
                    python_library=os.path.basename(library))
    bundle.files.append(BundleFile(bundle.python_library, source=library,
                                   binary=True))
    bundle.files.append(BundleFile(BASE_LIBRARY, data=base_zip))
    extensions = list(found.extensions)
    for name in ALWAYS_EXTENSIONS:
        if not any(e.name == name for e in extensions):
            extra = collect.extension_module(name)
            if extra is not None:
                extensions.append(extra)
    for ext in extensions:
        bundle.files.append(BundleFile(ext.dest, source=ext.source,
                                       binary=True))
    for source, dest in found.data_files + added_data(options.add_data):
        bundle.files.append(BundleFile(dest, source=source))

    modules = [(m.name, m.is_package, compile_module(m, optimize))
               for m in found.modules if m.name not in base_names]
    bundle.entries += [archive.option_entry(t) for t in option_texts(options)]
    bundle.entries.append(archive.Entry(
        BOOTSTRAP_NAME, archive.TYPE_MODULE,
        data=marshal.dumps(bootstrap_code())))
    bundle.entries.append(archive.Entry(PYZ_NAME, archive.TYPE_PYZ,
                                        data=pyz.build_pyz(modules)))
    script_module = collect.PythonModule("__main__", False, script,
                                         script_name + ".py")
    bundle.entries.append(archive.Entry(
        script_name, archive.TYPE_SCRIPT,
        data=marshal.dumps(
            compile_module(script_module, optimize))))
    if options.splash:
        splash.add_to_bundle(bundle, options.splash, options.splash_script)
    _check_unique_files(bundle)
    return bundle


def _check_unique_files(bundle):
    seen = {}
    for bf in bundle.files:
        if bf.dest in seen:
            raise QuenzaError("two files would be %s: %s and %s"
                              % (bf.dest, seen[bf.dest], bf.source or
                                 "generated data"))
        seen[bf.dest] = bf.source or "generated data"


def strip_into(source, dest):
    """Copies a shared library without its debug sections and the symbols
    that linking against it does not need (its dynamic symbols stay, so
    dlsym and the loader see what they saw before); a plain copy when
    binutils' strip is missing or fails on the file."""
    strip = shutil.which("strip")
    if strip:
        done = subprocess.run([strip, "--strip-unneeded", "-o", dest, source],
                              stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        if done.returncode == 0:
            return
    shutil.copyfile(source, dest)


def _place_file(bf, dest, strip):
    os.makedirs(os.path.dirname(dest) or ".", exist_ok=True)
    if bf.source is None:
        with open(dest, "wb") as f:
            f.write(bf.data)
    elif bf.binary and strip:
        strip_into(bf.source, dest)
    else:
        shutil.copyfile(bf.source, dest)
    os.chmod(dest, 0o755 if bf.binary else 0o644)


def _file_entries(bundle, options, scratch):
    """The bundle's files as 'b'/'x' entries; stripped copies go to
    ``scratch``."""
    entries = []
    for number, bf in enumerate(bundle.files):
        code = archive.TYPE_BINARY if bf.binary else archive.TYPE_DATA
        if bf.source is not None and bf.binary and options.strip:
            stripped = os.path.join(scratch, "%d.so" % number)
            strip_into(bf.source, stripped)
            entry = archive.Entry(bf.dest, code, source=stripped)
        else:
            entry = archive.Entry(bf.dest, code, data=bf.data,
                                  source=bf.source)
        entry.compress_level = _compress_level(bf, options)
        entries.append(entry)
    return entries


def _compress_level(bf, options):
    """Default: shared libraries and base_library.zip stored (unpacking
    copies them at disk speed), other data deflated."""
    if options.compress is not None:
        return options.compress or None
    if bf.binary or bf.dest == BASE_LIBRARY:
        return None
    return 6


def _with_compression(entries, options):
    if options.compress:
        for e in entries:
            if e.type_code in (archive.TYPE_MODULE, archive.TYPE_SCRIPT):
                e.compress_level = options.compress
    return entries


def write_executable(path, bootloader, entries, bundle, side_load=False):
    """Writes bootloader + archive to ``path`` (mode 0755), or, with
    ``side_load``, the bootloader and the side-load signature to ``path``
    and the archive alone to ``path``.pkg."""
    try:
        with open(bootloader, "rb") as f:
            boot = f.read()
    except OSError as e:
        raise QuenzaError("cannot read bootloader %s: %s"
                          % (bootloader, e.strerror))
    temp, temp_pkg = path + ".tmp", path + ".pkg.tmp"
    try:
        with open(temp, "wb") as out:
            out.write(boot)
            if side_load:
                out.write(archive.SIDE_LOAD_SIGNATURE)
            else:
                archive.write_archive(out, entries, bundle.python_version,
                                      bundle.python_library)
        os.chmod(temp, 0o755)
        if side_load:
            with open(temp_pkg, "wb") as out:
                archive.write_archive(out, entries, bundle.python_version,
                                      bundle.python_library)
            os.replace(temp_pkg, path + ".pkg")
        os.replace(temp, path)
    except BaseException:
        for leftover in (temp, temp_pkg):
            if os.path.exists(leftover):
                os.unlink(leftover)
        raise


def _check_bootloader(options):
    path = options.bootloader
    if path is None:
        raise QuenzaError("no bootloader given")
    if not os.path.isfile(path):
        raise QuenzaError("bootloader not found: %s" % path)
    return path


def write_onefile(bundle, options):
    """DIR/NAME: one executable carrying every file in its archive."""
    bootloader = _check_bootloader(options)
    target = os.path.join(options.distpath, options.name)
    if os.path.isdir(target):
        raise QuenzaError("%s is a directory (an earlier --onedir build?); "
                          "remove it or choose another --name" % target)
    os.makedirs(options.distpath, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=options.distpath,
                                     prefix=".quenza-") as scratch:
        entries = _file_entries(bundle, options, scratch)
        entries += _with_compression(list(bundle.entries), options)
        write_executable(target, bootloader, entries, bundle,
                         options.side_load)
    return target


def _is_previous_onedir(target, name):
    """True for a directory that an earlier onedir build wrote (it holds
    the executable NAME with an archive), or an empty one."""
    if not os.listdir(target):
        return True
    exe = os.path.join(target, name)
    try:
        archive.read_archive(exe if os.path.isfile(exe) else exe + ".pkg")
        return True
    except QuenzaError:
        return False


def write_onedir(bundle, options):
    """DIR/NAME/NAME plus the files beside it (in NAME/CONTENTS with a
    contents directory)."""
    bootloader = _check_bootloader(options)
    target = os.path.join(options.distpath, options.name)
    contents = os.path.join(target, options.contents_directory or "")
    if not options.contents_directory:
        for bf in bundle.files:
            if bf.dest.split("/")[0] == options.name:
                raise QuenzaError(
                    "file %s would take the executable's place %s: use "
                    "--contents-directory or another --name"
                    % (bf.dest, os.path.join(target, options.name)))
    if os.path.isdir(target):
        if not _is_previous_onedir(target, options.name):
            raise QuenzaError("%s exists and is not the output of an "
                              "earlier build; not replacing it" % target)
        shutil.rmtree(target)
    elif os.path.exists(target):
        os.unlink(target)
    os.makedirs(contents)
    for bf in bundle.files:
        _place_file(bf, os.path.join(contents, *bf.dest.split("/")),
                    options.strip)
    entries = _with_compression(list(bundle.entries), options)
    exe = os.path.join(target, options.name)
    write_executable(exe, bootloader, entries, bundle, options.side_load)
    return exe


def check_options(options):
    """Fills the defaults of ``options`` and rejects what cannot work;
    calling it again changes nothing."""
    if options.name is None:
        options.name = os.path.splitext(os.path.basename(options.script))[0]
    name = options.name
    if not name or "/" in name or name in (".", "..") or "\0" in name:
        raise QuenzaError("invalid --name %r" % name)
    if options.contents_directory is not None:
        parts = options.contents_directory.split("/")
        if not options.onedir:
            raise QuenzaError("--contents-directory needs --onedir")
        if options.contents_directory.startswith("/") or \
                any(p in ("", ".", "..") for p in parts):
            raise QuenzaError("--contents-directory must be a relative path "
                              "without '.' or '..': %r"
                              % options.contents_directory)
    if options.splash_script and not options.splash:
        raise QuenzaError("--splash-script needs --splash")
    for text in options.python_options:
        # The bootloader converts W and X texts to wide strings before the
        # interpreter has set a locale, that is in the C locale, which takes
        # ASCII alone: anything else would make every start fail.
        if text[:2] in ("W ", "X ") and not text.isascii():
            raise QuenzaError("--python-option %r: warning and X option texts "
                              "must be ASCII" % text)
    if options.compress is not None and not 0 <= options.compress <= 9:
        raise QuenzaError("--compress takes a zlib level from 0 to 9")
    return options


def warn_unknown_options(options):
    for text in options.python_options:
        if not interpreter_option_name(text):
            print("quenza: warning: --python-option %r is not an option the "
                  "bootloader knows; stored anyway" % text, file=sys.stderr)


def build(options):
    """Builds the application; returns the path of the executable."""
    check_python_version()
    check_options(options)
    warn_unknown_options(options)
    options.bootloader = _check_bootloader(options)
    bundle = make_bundle(options)
    try:
        if options.onedir:
            return write_onedir(bundle, options)
        return write_onefile(bundle, options)
    except OSError as e:
        raise QuenzaError("cannot write %s: %s"
                          % (e.filename or options.distpath,
                             e.strerror or e))
