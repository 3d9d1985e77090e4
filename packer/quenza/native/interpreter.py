"""The interpreter being packaged (the one running the packer): whether the
bootloader supports its version, and its shared library."""

import os
import subprocess
import sys
import sysconfig
from typing import Optional, Sequence

from quenza import QuenzaError, SUPPORTED_VERSIONS


def check_python_version(version: Optional[Sequence[int]] = None) -> None:
    if sys.implementation.name != "cpython":
        raise QuenzaError("%s is %s, not CPython: quenza packages CPython "
                          "3.8 to 3.15" % (sys.executable,
                                           sys.implementation.name))
    wanted = tuple((version or sys.version_info[:2])[:2])
    if wanted not in SUPPORTED_VERSIONS:
        raise QuenzaError(
            "Python %d.%d (%s) is not supported: use Python 3.8 to 3.15"
            % (wanted[0], wanted[1], sys.executable))
    if version is None and sysconfig.get_config_var("Py_GIL_DISABLED"):
        raise QuenzaError(
            "%s is a free-threaded build of Python %d.%d (%s): the bootloader "
            "starts the default build only, whose configuration record and "
            "extension modules a free-threaded build does not share; use a "
            "default build of CPython" % (
                sys.executable, wanted[0], wanted[1],
                sysconfig.get_config_var("INSTSONAME") or "libpython3.Xt"))


def python_version_number() -> int:
    """The version as the archive's cookie holds it: 312 for 3.12."""
    return sys.version_info[0] * 100 + sys.version_info[1]


def python_library() -> str:
    """Path of this interpreter's shared library; QuenzaError when it has
    none (a static-only build)."""
    soname = sysconfig.get_config_var("INSTSONAME")
    libdir = sysconfig.get_config_var("LIBDIR")
    shared = sysconfig.get_config_var("Py_ENABLE_SHARED")
    path = os.path.join(libdir or "", soname or "")
    if not shared or not soname or ".so" not in soname or \
            not os.path.isfile(path):
        raise QuenzaError("no shared Python library for %s (looked for %s): "
                          "%s" % (sys.executable, path, _library_fix()))
    return path


def debian_library_package(version: Optional[Sequence[int]] = None) -> str:
    """The Debian package that holds the shared library of Debian's
    interpreter of ``version``: libpython3.11."""
    chosen = version or sys.version_info[:2]
    return "libpython%d.%d" % (chosen[0], chosen[1])


def _library_fix() -> str:
    """What to do when there is no shared library: Debian keeps it in a
    package of its own, which nothing that python3 pulls in depends on;
    any other interpreter must be built with one."""
    if is_debian_interpreter(sys.executable):
        package = debian_library_package()
        return "install Debian's package %s (apt-get install %s)" % (
            package, package)
    return ("use an interpreter built with a shared library: ./configure "
            "--enable-shared, or PYTHON_CONFIGURE_OPTS=--enable-shared "
            "pyenv install %d.%d" % sys.version_info[:2])


def is_debian_interpreter(executable: str) -> bool:
    """True when a Debian package installed ``executable``."""
    try:
        done = subprocess.run(["dpkg-query", "-S",
                               os.path.realpath(executable)],
                              stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    except OSError:
        return False
    return done.returncode == 0
