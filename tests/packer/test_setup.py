"""scripts/setup.sh installs what the README's two commands need on a fresh
Debian 12: every library and tool that the packer and the tests look for
belongs to a package it lists, or to one that a listed package depends on,
whether or not it is installed on this machine; and packing needs nothing
from the second list (the tests' own)."""

import glob
import os
import re
import shutil
import subprocess
import unittest

from packer_support import SOURCE_DIR
from quenza.native import interpreter
from quenza.output import splash

SETUP = os.path.join(SOURCE_DIR, "scripts", "setup.sh")
SETUP_ROOTS = os.path.join(SOURCE_DIR, "scripts", "setup-roots.sh")
DEBIAN_PYTHON = "/usr/bin/python3.11"
PATH = "/usr/sbin:/usr/bin:/sbin:/bin"  # Debian's own, not /usr/local

# Where the tests name the programs they run or look for.
SEARCHED = ("tests/**/*.py", "tests/**/*.cc", "tests/**/*.h", "tests/CMakeLists.txt",
            "fuzz/CMakeLists.txt", "fuzz/run.sh", "bench/*.py", "bench/*.sh",
            "bench/CMakeLists.txt", "scripts/test.sh", "scripts/build.sh", "tools/in_root.sh")
LOOKUPS = (
    r"(?:shutil\.)?\bwhich\(\s*[\"']([\w.+-]+)[\"']",
    r"\b_has\(\s*[\"']([\w.+-]+)[\"']",
    r"(?:subprocess\.\w+|\brun)\(\s*\[\s*[\"']([\w.+-]+)[\"']",
    r"\bargv\s*=\s*\[\s*[\"']([\w.+-]+)[\"']",
    r"\bcommand -v ([\w.+-]+)",
    r"^\s*(?:add_test\(NAME \S+ )?COMMAND ([\w.+-]+)",
    r"\b(?:popen|system)\(\s*\"([\w.+-]+) ",
    r"\bCX{0,2}=([\w.+-]+)",
    r"[\"'](/(?:usr/)?s?bin/[\w.+-]+)[\"'\s]",
)

# Which package provides what the tests look for, for the names that are not
# on every machine: checked against dpkg where they are installed, and what
# the tests find where they are not.
PROVIDERS = {
    "Xvfb": "xvfb", "import": "imagemagick", "convert": "imagemagick",
    "xwininfo": "x11-utils", "fc-match": "fontconfig", "unzip": "unzip",
    "clang-14": "clang-14", "clang++-14": "clang-14",
    "clang-format-14": "clang-format-14", "flake8": "flake8", "mypy": "mypy",
    "debootstrap": "debootstrap", "cmake": "cmake", "cpack": "cmake",
    "gcc": "gcc", "cc": "gcc", "g++": "g++", "readelf": "binutils",
    "objdump": "binutils", "strip": "binutils", "localedef": "libc-bin",
    "python3": "python3", "/usr/bin/python3.11": "python3.11",
    "/usr/bin/pyflakes3": "pyflakes3", "/usr/bin/flake8": "flake8",
    "/usr/bin/pygmentize": "python3-pygments", "/usr/bin/yamllint": "yamllint",
    "/usr/bin/markdown_py": "python3-markdown", "/usr/bin/http": "httpie",
    "/usr/bin/black": "black", "/usr/bin/isort": "isort", "/usr/bin/pylint": "pylint",
    "/usr/bin/flask": "python3-flask", "/usr/bin/pytest-3": "python3-pytest",
    # run inside the Debian unstable root, from setup-roots.sh's list
    "/usr/bin/python3.13": "python3.13", "/usr/bin/python3.14": "python3.14",
    "/usr/bin/python3.15": "python3.15",
}
# Names that are not Debian's programs: stand-ins the tests write or put in
# an archive, a program name handed to unittest, and pyenv, whose
# interpreters are an addition the tests use where they are and skip
# (saying so) where not.
NOT_LOOKED_UP = {"/bin/app", "/bin/tool", "/usr/bin/app", "/bin/python", "/usr/bin/python",
                 "command", "nsx", "suite", "pyenv"}


def listed_packages(name="packages", script=SETUP):
    with open(script) as f:
        text = f.read()
    # Comments go first: a parenthesis in one must not end the list.
    text = re.sub(r"#.*", "", text)
    body = re.search(r"^%s=\((.*?)\)" % name, text, re.S | re.M).group(1)
    return set(body.split())


def looked_up():
    """The programs the tests name: each with a file that names it."""
    found = {}
    for pattern in SEARCHED:
        for path in glob.glob(os.path.join(SOURCE_DIR, pattern), recursive=True):
            with open(path, encoding="utf-8") as f:
                text = f.read()
            names = [m.group(1) for p in LOOKUPS for m in re.finditer(p, text, re.M)]
            for tools in re.findall(r"require_tools\(([^)]*)\)", text):
                names += re.findall(r"[\"']([\w.+-]+)[\"']", tools)
            for name in names:
                found.setdefault(name, os.path.relpath(path, SOURCE_DIR))
    return found


def base_system():
    """The packages every Debian has, a debootstrap minbase included."""
    done = subprocess.run(["dpkg-query", "-W", "-f", "${Package}\t${Essential}\t${Priority}\n"],
                          stdout=subprocess.PIPE, universal_newlines=True)
    return {name for name, essential, priority in
            (line.split("\t") for line in done.stdout.splitlines())
            if essential == "yes" or priority == "required"}


def owner(path):
    """The Debian package that installed ``path`` (links resolved), or
    None. With /bin, /sbin and /lib merged into /usr, dpkg may know the
    file by its older name."""
    real = os.path.realpath(path)
    older = real[len("/usr"):] if real.startswith(("/usr/bin/", "/usr/sbin/", "/usr/lib/")) \
        else "/usr" + real
    for candidate in (real, older):
        done = subprocess.run(["dpkg-query", "-S", candidate],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              universal_newlines=True)
        if done.returncode == 0:
            return done.stdout.split(":", 1)[0].split(",")[0].strip()
    return None


def installed_with(packages):
    """``packages`` and everything they depend on, transitively (Depends
    and Pre-Depends of the installed packages)."""
    done = subprocess.run(
        ["dpkg-query", "-W", "-f", "${Package}\t${Pre-Depends},${Depends}\n"],
        stdout=subprocess.PIPE, universal_newlines=True)
    graph = {}
    for line in done.stdout.splitlines():
        name, _, needs = line.partition("\t")
        graph[name] = {re.split(r"[ :(]", d.strip())[0]
                       for alternative in needs.split(",")
                       for d in alternative.split("|") if d.strip()}
    reached, todo = set(), list(packages)
    while todo:
        package = todo.pop()
        if package not in reached:
            reached.add(package)
            todo.extend(graph.get(package, ()))
    return reached


def debian_library():
    """The shared library the packer takes for Debian's interpreter."""
    code = ("import sys; sys.path.insert(0, %r); from quenza.native "
            "import interpreter; print(interpreter.python_library())"
            % os.path.join(SOURCE_DIR, "packer"))
    done = subprocess.run([DEBIAN_PYTHON, "-c", code], stdout=subprocess.PIPE,
                          universal_newlines=True)
    return done.stdout.strip()


@unittest.skipUnless(shutil.which("dpkg-query"), "not a Debian system")
class SetupListTest(unittest.TestCase):
    def test_everything_looked_for_comes_from_a_listed_package(self):
        wanted = {
            "Debian's libpython": debian_library(),
            "libtcl": splash.find_library(splash.TCL_LIBRARY_NAME),
            "libtk": splash.find_library(splash.TK_LIBRARY_NAME),
            "Tk's scripts": os.path.join(splash.find_tk_script_dir(),
                                         "tk.tcl"),
            "static zlib": "/usr/lib/x86_64-linux-gnu/libz.a",
        }
        for tool in ("strip", "cmake", "c++", "Xvfb", "xwininfo", "import",
                     "unzip", "python3", "fc-match"):
            wanted[tool] = shutil.which(tool, path="/usr/bin:/bin")
        if wanted["fc-match"]:
            wanted["the sans-serif font"] = subprocess.run(
                [wanted["fc-match"], "-f", "%{file}", "sans-serif"],
                stdout=subprocess.PIPE, universal_newlines=True).stdout
        listed = listed_packages() | listed_packages("test_packages")
        reachable = installed_with(listed)
        for what, path in wanted.items():
            with self.subTest(what=what, path=path):
                self.assertTrue(path and os.path.exists(path), path)
                package = owner(path)
                self.assertTrue(package in reachable,
                                "%s (%s) comes from %s, which setup.sh does "
                                "not install" % (what, path, package))
        # The library by name: nothing python3 pulls in depends on it.
        self.assertEqual(owner(wanted["Debian's libpython"]),
                         interpreter.debian_library_package((3, 11)))
        self.assertIn(owner(wanted["Debian's libpython"]), listed_packages())

    def test_every_program_the_tests_name_comes_from_a_listed_package(self):
        listed = listed_packages() | listed_packages("test_packages")
        in_roots = listed_packages("packages", SETUP_ROOTS)
        reachable = installed_with(listed) | base_system()
        names = looked_up()
        self.assertIn("xwininfo", names)  # the search itself still finds them
        self.assertIn("/usr/bin/pyflakes3", names)
        for name, named_in in sorted(names.items()):
            if name in NOT_LOOKED_UP:
                continue
            with self.subTest(name=name, named_in=named_in):
                provider = PROVIDERS.get(name)
                if provider is not None:
                    self.assertTrue(provider in listed | in_roots | reachable,
                                    "%s comes from %s, which neither setup.sh nor "
                                    "setup-roots.sh installs" % (name, provider))
                path = name if name.startswith("/") else shutil.which(name, path=PATH)
                if path is None or not os.path.exists(path):
                    self.assertIsNotNone(provider, "%s is not on this machine, and "
                                         "PROVIDERS does not say which package has it"
                                         % name)
                    continue
                package = owner(path)
                if provider is not None and provider not in in_roots:
                    self.assertTrue(package in installed_with([provider]),
                                    "%s comes from %s, not %s as PROVIDERS says"
                                    % (path, package, provider))
                self.assertTrue(package in reachable | in_roots,
                                "%s comes from %s, which setup.sh does not install"
                                % (path, package))

    def test_packing_needs_only_the_first_list(self):
        reachable = installed_with(listed_packages()) | base_system()
        needs = {"Debian's libpython": debian_library(),
                 "static zlib": "/usr/lib/x86_64-linux-gnu/libz.a",
                 "static libdeflate": "/usr/lib/x86_64-linux-gnu/libdeflate.a"}
        # the build, strip for the packer, and what cpack -G DEB runs
        for tool in ("cmake", "c++", "make", "strip", "python3", "ldd", "file",
                     "dpkg-shlibdeps"):
            needs[tool] = shutil.which(tool, path=PATH)
        for what, path in needs.items():
            with self.subTest(what=what, path=path):
                self.assertTrue(path and os.path.exists(path), path)
                package = owner(path)
                self.assertTrue(package in reachable,
                                "%s (%s) comes from %s, which setup.sh installs only "
                                "with --tests, or not at all" % (what, path, package))

    def test_missing_library_of_a_debian_interpreter_names_the_package(self):
        code = ("import sys, sysconfig; sys.path.insert(0, %r)\n"
                "from quenza import QuenzaError\n"
                "from quenza.native import interpreter\n"
                "real = sysconfig.get_config_var\n"
                "interpreter.sysconfig.get_config_var = lambda n: "
                "'/nonexistent' if n == 'LIBDIR' else real(n)\n"
                "try:\n    interpreter.python_library()\n"
                "except QuenzaError as e:\n    print(e)\n"
                % os.path.join(SOURCE_DIR, "packer"))
        done = subprocess.run([DEBIAN_PYTHON, "-c", code],
                              stdout=subprocess.PIPE, universal_newlines=True)
        self.assertIn("install Debian's package libpython3.11 (apt-get "
                      "install libpython3.11)", done.stdout)
        self.assertNotIn("--enable-shared", done.stdout)


if __name__ == "__main__":
    unittest.main()
