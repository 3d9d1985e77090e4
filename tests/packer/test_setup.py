"""scripts/setup.sh installs what the README's two commands need on a fresh
Debian 12: every library and tool that the packer and the tests look for
on this machine belongs to a package it lists, or to one that a listed
package depends on."""

import os
import re
import shutil
import subprocess
import unittest

from packer_support import SOURCE_DIR
from quenza.native import interpreter
from quenza.output import splash

SETUP = os.path.join(SOURCE_DIR, "scripts", "setup.sh")
DEBIAN_PYTHON = "/usr/bin/python3.11"


def listed_packages():
    with open(SETUP) as f:
        text = f.read()
    # Comments go first: a parenthesis in one must not end the list.
    text = re.sub(r"#.*", "", text)
    body = re.search(r"^packages=\((.*?)\)", text, re.S | re.M).group(1)
    return set(body.split())


def owner(path):
    """The Debian package that installed ``path`` (links resolved), or
    None."""
    done = subprocess.run(["dpkg-query", "-S", os.path.realpath(path)],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          universal_newlines=True)
    if done.returncode != 0:
        return None
    return done.stdout.split(":", 1)[0].split(",")[0].strip()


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
        listed = listed_packages()
        reachable = installed_with(listed)
        for what, path in wanted.items():
            with self.subTest(what=what, path=path):
                self.assertTrue(path and os.path.exists(path), path)
                package = owner(path)
                self.assertIn(package, reachable,
                              "%s (%s) comes from %s, which setup.sh does "
                              "not install" % (what, path, package))
        # The library by name: nothing python3 pulls in depends on it.
        self.assertEqual(owner(wanted["Debian's libpython"]),
                         interpreter.debian_library_package((3, 11)))
        self.assertIn(owner(wanted["Debian's libpython"]), listed)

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
