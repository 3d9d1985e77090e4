"""The rules of sphinx: where Debian's Sphinx keeps its themes and scripts
outside the package (sphinx.package_dir is /usr/share/sphinx) and its
message catalogs in the system's locale directory, a build carries both
under the run directory and the run-time hook points Sphinx at the copy
before its modules take the name."""

import os
import subprocess
import unittest

from packer_support import QUENZA, ScratchTestCase, run
from quenza.collection import hooks

PYTHON = "/usr/bin/python3.11"
HOOK = os.path.join(hooks.OWN_RUNTIME_HOOKS_DIR, "sphinx_package_dir.py")
# What Sphinx reads there, as installed: a theme's template, its shared
# scripts, and German catalogs (the .mo through gettext, the .js copied
# into every HTML build).
CARRIED = ["share/sphinx/themes/basic/layout.html",
           "share/sphinx/themes/basic/static/doctools.js",
           "share/sphinx/locale/de/sphinx.js",
           "share/locale/de/LC_MESSAGES/sphinx.mo"]


def debian_package_dir():
    """Debian's sphinx.package_dir, or None without Debian's Sphinx."""
    if not os.access(PYTHON, os.X_OK):
        return None
    done = subprocess.run([PYTHON, "-I", "-c",
                           "import sphinx; print(sphinx.package_dir)"],
                          capture_output=True, text=True, timeout=120)
    return done.stdout.strip() if done.returncode == 0 else None


@unittest.skipUnless(debian_package_dir() == "/usr/share/sphinx",
                     "Debian's python3-sphinx is needed (scripts/setup.sh "
                     "installs it)")
class SphinxRule(ScratchTestCase):
    def test_files_outside_the_package_are_carried_and_found(self):
        script = self.write("app/main.py", "import sphinx.application\n")
        done = run([QUENZA, "build", "--onedir", "--bootloader",
                    self.fake_bootloader(), "--python", PYTHON,
                    "--distpath", self.path("dist"), script])
        self.assertEqual(done.returncode, 0, done.stderr)
        contents = self.path("dist", "main", "_internal")
        for relative in CARRIED:
            self.assertTrue(os.path.isfile(os.path.join(contents, relative)),
                            relative)
        # The hook runs before the application: a module imported after it
        # has the copy in its own name.
        code = ("import sys; sys._ZEBPASS = %r; exec(open(%r).read()); "
                "import sphinx.application as a; print(a.package_dir)"
                % (contents, HOOK))
        shown = subprocess.run([PYTHON, "-I", "-c", code], capture_output=True,
                               text=True, timeout=120)
        self.assertEqual(shown.stdout.strip(),
                         os.path.join(contents, "share", "sphinx"), shown.stderr)


if __name__ == "__main__":
    unittest.main()
