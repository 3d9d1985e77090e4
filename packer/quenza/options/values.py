"""Checking the values of interpreter options at build time: a value the
bootloader or the interpreter cannot take would otherwise fail, or be
quietly misread, at every start of the application."""

import re
import subprocess
import sys
from typing import Dict, Optional, Sequence, Tuple

from quenza import QuenzaError

# CPython takes the hash seed from 0 (randomisation off) to 2**32 - 1, as
# PYTHONHASHSEED documents; the bootloader reads the decimal digits alone.
MAX_HASH_SEED = (1 << 32) - 1

# The -X options each version documents. Any other name starts all the
# same (it only lands in sys._xoptions), so it is warned about, not refused.
_X_COMMON = ("faulthandler", "showrefcount", "tracemalloc", "importtime",
             "dev", "utf8", "pycache_prefix", "int_max_str_digits")
X_OPTION_NAMES: Dict[Tuple[int, ...], Tuple[str, ...]] = {
    (3, 8): _X_COMMON + ("showalloccount",),
    (3, 9): _X_COMMON + ("oldparser",),
    (3, 10): _X_COMMON + ("warn_default_encoding",),
    (3, 11): _X_COMMON + ("warn_default_encoding", "no_debug_ranges",
                          "frozen_modules"),
    (3, 12): _X_COMMON + ("warn_default_encoding", "no_debug_ranges",
                          "frozen_modules", "perf"),
    (3, 13): _X_COMMON + ("warn_default_encoding", "no_debug_ranges",
                          "frozen_modules", "perf", "perf_jit", "cpu_count"),
    (3, 14): _X_COMMON + ("warn_default_encoding", "no_debug_ranges",
                          "frozen_modules", "perf", "perf_jit", "cpu_count",
                          "context_aware_warnings", "thread_inherit_context",
                          "disable-remote-debug"),
    (3, 15): _X_COMMON + ("warn_default_encoding", "no_debug_ranges",
                          "frozen_modules", "perf", "perf_jit", "cpu_count",
                          "context_aware_warnings", "thread_inherit_context",
                          "disable-remote-debug", "lazy_imports",
                          "pathconfig_warnings"),
}


def check_hash_seed(text: str, value: str) -> None:
    """``value`` is what follows "hash_seed" and its separator in
    ``text``."""
    if not re.fullmatch(r"[0-9]+", value) or int(value) > MAX_HASH_SEED:
        raise QuenzaError("--python-option %r: the hash seed must be a "
                          "decimal number from 0 to %d" % (text,
                                                           MAX_HASH_SEED))


def check_x_option(text: str,
                   version: Optional[Sequence[int]] = None) -> None:
    """Refuses an X option (``text`` is "X NAME[=VALUE]") with which this
    interpreter does not start, quoting its own complaint; warns about a
    name it does not define."""
    major_minor = tuple((version or sys.version_info)[:2])
    option = text[2:]
    name = option.partition("=")[0]
    if name not in X_OPTION_NAMES.get(major_minor, (name,)):
        print("quenza: warning: --python-option %r: Python %d.%d defines no "
              "-X %s; the application sees it in sys._xoptions alone"
              % (text, major_minor[0], major_minor[1], name),
              file=sys.stderr)
    done = subprocess.run([sys.executable, "-I", "-S", "-X", option, "-c",
                           "pass"], stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          universal_newlines=True, errors="replace",
                          timeout=60)
    if done.returncode != 0:
        said = [line for line in done.stderr.splitlines() if line.strip()]
        complaint = said[0] if said else "exit status %d" % done.returncode
        raise QuenzaError("--python-option %r: Python %d.%d does not start "
                          "with it: %s" % (text, major_minor[0],
                                           major_minor[1], complaint))
