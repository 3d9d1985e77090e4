"""The names the archive format and the bootloader's processes share with
the packer, spelled once: the type code of each TOC entry, the bootloader's
own archive options, the entry names, and the environment variables and
attributes of ``sys`` through which one bootloader process tells the next,
and the application, what was done.

The bootloader's twin is bootloader/archive/format_names.h; a test reads it
and checks that both spell every shared name alike. (The in-app code,
quenza/runtime, spells the few it needs itself: it imports nothing of the
packer.)"""

# Type codes, one per TOC entry.
TYPE_ZIPFILE = "Z"      # a file unpacked with mode 0600
TYPE_BINARY = "b"       # a file unpacked with mode 0700 (libraries)
TYPE_DATA = "x"         # a file unpacked with mode 0600
TYPE_SYMLINK = "n"      # a symbolic link; the data is its target
TYPE_DEPENDENCY = "d"   # "archive:file", taken from another application
TYPE_OPTION = "o"       # a run-time option, carried in the name
TYPE_SCRIPT = "s"       # an entry script, run in __main__
TYPE_MODULE = "m"       # a bootstrap module
TYPE_MODULE_ALT = "M"   # a bootstrap module too
TYPE_PYZ = "z"          # a PYZ module archive, added to sys.path
TYPE_SPLASH = "l"       # the splash resource
# The SHA-256 digest of every entry before it, 32 bytes each in TOC order,
# of the uncompressed data (an entry without data has the digest of no
# bytes). Bootloaders that do not know the code pass over the entry, and
# its name starts with OPTION_PREFIX, which no bootloader reads as an
# interpreter option.
TYPE_DIGESTS = "h"
DIGESTS_NAME = "qnz-digests"

# Where the zlib streams of large compressed entries were fully flushed, so
# that a bootloader may inflate their parts at once: a stored entry, before
# the digests. Bootloaders that do not know the code pass over it and
# inflate each entry as the one stream it still is.
TYPE_CHUNKS = "k"
CHUNKS_NAME = "qnz-chunks"

# Entries of these types put something on disk when the archive is unpacked
# (an archive holding any of them needs an extraction directory).
EXTRACTED_TYPES = frozenset((TYPE_ZIPFILE, TYPE_BINARY, TYPE_DATA,
                             TYPE_SYMLINK, TYPE_DEPENDENCY))

# Every option of the bootloader's own starts so; the interpreter's do not.
OPTION_PREFIX = "qnz-"
# The subdirectory of the executable's that holds a onedir application.
OPTION_CONTENTS_DIRECTORY = "qnz-contents-directory"
# The directory under which the extraction directory is made.
OPTION_RUNTIME_TMPDIR = "qnz-runtime-tmpdir"
# The application may run from a per-user cache of its extraction; the
# writer appends the archive's digest as its value (ONEFILE_CACHE_DIGEST hex
# digits), which names the cache directory.
OPTION_ONEFILE_CACHE = "qnz-onefile-cache"
ONEFILE_CACHE_DIGEST = 32
# The self-extracting parent ignores signals instead of relaying them.
OPTION_IGNORE_SIGNALS = "qnz-bootloader-ignore-signals"
# Every start reports its steps, as ENV_DEBUG asks for one start. Read by
# bootloaders that know it; older ones pass over every OPTION_PREFIX name.
OPTION_DEBUG = "qnz-debug"
# The oldest glibc the packed files run with, "MAJOR.MINOR": the newest
# GLIBC_ symbol version they need. A bootloader that knows it stops a start
# on an older system naming both versions; older ones pass over it.
OPTION_GLIBC_FLOOR = "qnz-glibc-floor"

# The zip of what interpreter start-up imports, first on the module search
# path that the bootloader sets, before lib-dynload and the run directory.
BASE_LIBRARY_NAME = "base_library.zip"
LIB_DYNLOAD_DIR = "lib-dynload"
# Entry names that only the packer and the in-app code know: the PYZ of the
# application's modules, the bootstrap module that imports from it, the
# script that runs a multiprocessing child's command instead of the
# application, the splash module, the script of --splash-close-on-start, and
# the prefix of each run-time hook's script entry.
PYZ_NAME = "PYZ.pyz"
BOOTSTRAP_NAME = "qnz_bootstrap"
CHILD_SCRIPT_NAME = "qnz_multiprocessing"
SPLASH_MODULE = "quenza_splash"
SPLASH_CLOSE_SCRIPT_NAME = "_qnz_splash_close"
RUNTIME_HOOK_PREFIX = "qnz_rth_"

# Set by a bootloader for the process it starts: the directory to run from.
ENV_PASSED_DIR = "_ZEBPASS2"
# Set to "1" with ENV_PASSED_DIR by a onedir first start.
ENV_ONEDIR_MODE = "_QNZ_ONEDIR_MODE"
# The self-extracting parent's process name, taken over by the child.
ENV_PROCESS_NAME = "_QNZ_PROCNAME"
# Set with ENV_PASSED_DIR: the process id of the process that set it.
ENV_PASS_PID = "_QNZ_PASS_PID"
# Set with ENV_PASSED_DIR by the one-file parent: a secret of this run, also
# written into PASS_KEY_FILE inside the private directory it passes.
ENV_PASS_KEY = "_QNZ_PASS_KEY"
PASS_KEY_FILE = "_qnz_pass_key"
# The descriptor that holds the shared lock on the extraction cache across
# a restart in place.
ENV_CACHE_LOCK_FD = "_QNZ_CACHE_FD"
# The descriptor number of the splash channel's end that the child inherits.
ENV_SPLASH_CHANNEL = "_QNZ_SPLASH_FD"
# Set by the user: anything but "0" refuses to overwrite an existing file.
ENV_STRICT_UNPACK_MODE = "QUENZA_STRICT_UNPACK_MODE"
# Set by the user to "1": report each step of the start.
ENV_DEBUG = "QUENZA_DEBUG"
# Set by the user to "1": a self-extracting start checks the recorded
# digests of every entry before it unpacks anything.
ENV_VERIFY = "QUENZA_VERIFY"

# The attribute of sys that names the directory the application runs from.
SYS_RUN_DIR = "_ZEBPASS"
# The attribute of sys that names (in decimal) the application's end of the
# splash channel; the splash module takes it away.
SYS_SPLASH_CHANNEL = "_QNZ_SPLASH_FD"
