"""Debian's Python 3 with its pip, venv, setuptools and wheel, for the tests
that install projects offline into virtual environments of their own, as a
user of this machine would (pip install --no-build-isolation --no-index)."""

import glob
import json
import os
import shutil
import subprocess

from packer_support import run

PYTHON = "/usr/bin/python3"
PROJECTS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                            "projects")
# What each Debian package provides, asked of Debian's python3.
_NEEDED = (("pip", "python3-pip"), ("ensurepip", "python3-venv"),
           ("setuptools", "python3-setuptools"), ("wheel", "python3-wheel"))
_ASK = ("import importlib.util, json, sysconfig; print(json.dumps(["
        "[n for n in %r if importlib.util.find_spec(n) is None], "
        "sysconfig.get_config_var('LIBDIR'), "
        "sysconfig.get_config_var('INSTSONAME'), "
        "sysconfig.get_config_var('VERSION')]))"
        % ([name for name, _ in _NEEDED],))
# Where python3-venv's dependencies put the pip that a new venv gets.
_SEED_WHEELS = "/usr/share/python-wheels/pip-*.whl"


def missing() -> str:
    """Why these tests cannot run here, or "" when they can."""
    if not (os.path.isfile(PYTHON) and os.access(PYTHON, os.X_OK)):
        return "no Debian python3 (%s)" % PYTHON
    done = run([PYTHON, "-I", "-c", _ASK])
    if done.returncode != 0:
        return "%s does not run: %s" % (PYTHON, done.stderr.strip()[-200:])
    absent, libdir, soname, version = json.loads(done.stdout)
    if not glob.glob(_SEED_WHEELS):
        absent.append("ensurepip")
    packages = [package for name, package in _NEEDED if name in absent]
    if packages:
        return "Debian's %s not installed" % ", ".join(packages)
    if not os.path.isfile(os.path.join(libdir or "", soname or "")):
        return "no shared library of %s (Debian's libpython%s)" % (
            PYTHON, version)
    return ""


def environment(home: str, **more: str) -> dict:
    """The variables of a test's pip and packer runs: a HOME of the test's
    own (the user site-packages, pip's and the packer's caches), and no
    search path of the test's."""
    env = dict(os.environ, HOME=home, **more)
    for name in ("PYTHONPATH", "PYTHONHOME", "PYTHONSAFEPATH",
                 "PYTHONNOUSERSITE", "VIRTUAL_ENV", "XDG_CACHE_HOME",
                 "XDG_CONFIG_HOME", "XDG_DATA_HOME"):
        env.pop(name, None)
    return env


def wheel_only_path(directory: str) -> str:
    """A directory that holds Debian's wheel package alone, to put on the
    PYTHONPATH of pip in a virtual environment without the system's
    site-packages: setuptools 66 builds through wheel's bdist_wheel, which
    a new virtual environment lacks, and there is no index to fetch it."""
    done = run([PYTHON, "-I", "-c", "import wheel; print(wheel.__file__)"])
    package = os.path.dirname(done.stdout.strip())
    os.makedirs(directory)
    os.symlink(package, os.path.join(directory, "wheel"))
    # Its egg-info or dist-info names the bdist_wheel command.
    for info in glob.glob(os.path.join(os.path.dirname(package), "wheel-*")):
        os.symlink(info, os.path.join(directory, os.path.basename(info)))
    return directory


def make_venv(directory: str, *options: str) -> str:
    """A virtual environment of Debian's python3 at ``directory``; its
    python."""
    done = run([PYTHON, "-m", "venv"] + list(options) + [directory])
    if done.returncode != 0:
        raise AssertionError("venv failed: " + done.stdout + done.stderr)
    return os.path.join(directory, "bin", "python")


def pip_install(python: str, arguments: list, env: dict) -> None:
    """pip install, offline, with what ``python`` has (--no-build-isolation
    --no-index)."""
    done = run([python, "-m", "pip", "install", "-q", "--no-cache-dir",
                "--no-index", "--no-build-isolation"] + arguments, env=env)
    if done.returncode != 0:
        raise AssertionError("pip install %s failed:\n%s%s" % (
            " ".join(arguments), done.stdout, done.stderr))


def copy_project(name: str, directory: str) -> str:
    """A copy of the fixture project ``name`` under ``directory``: pip
    builds in the project's tree, which stays clean in the checkout."""
    target = os.path.join(directory, name)
    shutil.copytree(os.path.join(PROJECTS_DIR, name), target)
    return target


def site_packages(python: str, env: dict, user: bool = False) -> str:
    """The site-packages directory of ``python`` (its user one)."""
    code = "import site; print(site.getusersitepackages())" if user else \
        "import sysconfig; print(sysconfig.get_paths()['purelib'])"
    return subprocess.run([python, "-c", code], env=env, check=True,
                          stdout=subprocess.PIPE,
                          universal_newlines=True).stdout.strip()
