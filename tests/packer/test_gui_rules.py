"""The rules of the GUI toolkits, shown without a display: a build with
Debian's Python carries what Qt and GObject introspection load by path
(Qt's plug-ins, the typelibs and the libraries they name), and the
run-time hooks point the toolkits at the copies."""

import os
import subprocess
import unittest

from packer_support import QUENZA, ScratchTestCase, run
from quenza.collection import hooks

PYTHON = "/usr/bin/python3.11"
QT_HOOK = os.path.join(hooks.OWN_RUNTIME_HOOKS_DIR, "qt_plugins.py")


def importable(module):
    """Whether Debian's Python imports ``module`` (its package installed)."""
    if not os.access(PYTHON, os.X_OK):
        return False
    return subprocess.run([PYTHON, "-I", "-c", "import " + module],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          timeout=120).returncode == 0


class GuiBuild(ScratchTestCase):
    def build_onedir(self, source):
        """The contents directory of a onedir build of ``source``."""
        script = self.write("app/main.py", source)
        boot = self.fake_bootloader()
        done = run([QUENZA, "build", "--onedir", "--bootloader", boot,
                    "--python", PYTHON, "--distpath", self.path("dist"), script])
        self.assertEqual(done.returncode, 0, done.stderr)
        return self.path("dist", "main", "_internal")

    def assert_carried(self, contents, *relative):
        for name in relative:
            self.assertTrue(os.path.isfile(os.path.join(contents, name)),
                            "%s not carried: %s" % (name, sorted(os.listdir(contents))))


@unittest.skipUnless(importable("PyQt5.QtWidgets"),
                     "Debian's python3-pyqt5 is needed")
class QtPlugins(GuiBuild):
    def test_window_plugins_are_carried_with_what_they_link_to(self):
        contents = self.build_onedir("from PyQt5 import QtWidgets\n")
        self.assert_carried(
            contents, "qt5_plugins/platforms/libqxcb.so",
            "qt5_plugins/platforminputcontexts/"
            "libcomposeplatforminputcontextplugin.so",
            # libqxcb's own libraries: the xcb integration and below it
            "libQt5XcbQpa.so.5", "libxcb-icccm.so.4", "libxkbcommon-x11.so.0")
        # only what a window needs: not the other platforms
        self.assertEqual(os.listdir(os.path.join(contents, "qt5_plugins",
                                                 "platforms")), ["libqxcb.so"])

    def test_hook_puts_the_carried_plugins_first_without_the_environment(self):
        run_dir = self.path("run")
        os.makedirs(os.path.join(run_dir, "qt5_plugins"))
        code = ("import os, sys; sys._ZEBPASS = %r; "
                "exec(open(%r).read(), {'__name__': 'hook'}); "
                "from PyQt5 import QtCore; "
                "app = QtCore.QCoreApplication(['t']); "
                "print(QtCore.QCoreApplication.libraryPaths()[0]); "
                "print(os.environ.get('QT_PLUGIN_PATH'))" % (run_dir, QT_HOOK))
        env = {k: v for k, v in os.environ.items() if not k.startswith("QT_")}
        done = run([PYTHON, "-I", "-c", code], env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.split("\n")[:2],
                         [os.path.join(run_dir, "qt5_plugins"), "None"])


if __name__ == "__main__":
    unittest.main()
