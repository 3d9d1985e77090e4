"""`pip install .` and `pip wheel .` of a checkout: the packer as the
package ``quenza``, with the bootloader that CMake builds beside it
(quenza/quenza-boot, the first place the packer looks), and the ``quenza``
command. The wheel holds a native program, so it is tagged for the oldest
glibc that program runs on, read from its own GLIBC_ symbol versions."""

import os
import platform
import shutil
import subprocess
import sys

from setuptools import Distribution, find_packages, setup
from setuptools.command.build_py import build_py

try:  # setuptools 70.1 and later carry the command themselves
    from setuptools.command.bdist_wheel import bdist_wheel
except ImportError:
    from wheel.bdist_wheel import bdist_wheel

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "packer"))
from quenza import __version__  # noqa: E402
from quenza.native import elf  # noqa: E402

BOOTLOADER = "quenza-boot"


def _cmake(*arguments):
    command = ["cmake"] + list(arguments)
    print(" ".join(command), flush=True)
    subprocess.run(command, check=True)


class BuildWithBootloader(build_py):
    """The packer's files, then the bootloader built by CMake into the
    build's temporary directory (kept, so that a second build reuses it)."""

    def run(self):
        super().run()
        build_dir = os.path.join(
            self.get_finalized_command("build").build_temp, "bootloader")
        _cmake("-S", HERE, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
               "-DQUENZA_TESTS=OFF")
        # CMAKE_BUILD_PARALLEL_LEVEL, when set, is cmake's own choice.
        jobs = [] if os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") else \
            ["-j", str(os.cpu_count() or 1)]
        _cmake("--build", build_dir, "--target", BOOTLOADER, *jobs)
        target = os.path.join(self.build_lib, "quenza", BOOTLOADER)
        shutil.copyfile(os.path.join(build_dir, BOOTLOADER), target)
        os.chmod(target, 0o755)


class NativeDistribution(Distribution):
    """Holds a native program: built into the platform's library directory
    and installed there, as an extension module would be."""

    def has_ext_modules(self):
        return True


class PlatformWheel(bdist_wheel):
    """A wheel for any Python 3 on this machine's architecture and on any
    glibc at least as new as the bootloader needs."""

    def get_tag(self):
        build_lib = self.get_finalized_command("build_py").build_lib
        info = elf.read_file(os.path.join(build_lib, "quenza", BOOTLOADER))
        floor = elf.newest_glibc(info) if info is not None else None
        if floor is None:
            raise SystemExit("no GLIBC_ symbol versions in the built %s"
                             % BOOTLOADER)
        return ("py3", "none", "manylinux_%d_%d_%s"
                % (floor[0], floor[1], platform.machine()))


setup(
    version=__version__,
    package_dir={"": "packer"},
    packages=find_packages("packer"),
    # Read as files by the build, never imported as packages.
    package_data={"quenza": ["collection/rules/*.py",
                             "runtime/rule_hooks/*.py",
                             "runtime/trace/*.py"]},
    distclass=NativeDistribution,
    cmdclass={"build_py": BuildWithBootloader, "bdist_wheel": PlatformWheel},
)
