"""The rules of the GUI toolkits, shown without a display: a build with
Debian's Python carries what Qt and GObject introspection load by path
(Qt's plug-ins, the typelibs and the libraries they name), and the
run-time hooks point the toolkits at the copies."""

import ast
import os
import shutil
import subprocess
import unittest

from packer_support import QUENZA, ScratchTestCase, run
from quenza.collection import hooks

PYTHON = "/usr/bin/python3.11"
QT_HOOK = os.path.join(hooks.OWN_RUNTIME_HOOKS_DIR, "qt_plugins.py")
GI_HOOK = os.path.join(hooks.OWN_RUNTIME_HOOKS_DIR, "gi_typelibs.py")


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
        shutil.rmtree(self.path("dist"), ignore_errors=True)
        done = run([QUENZA, "build", "--onedir", "--bootloader", boot,
                    "--python", PYTHON, "--distpath", self.path("dist"), script])
        self.assertEqual(done.returncode, 0, done.stderr)
        return self.path("dist", "main", "_internal")

    def run_hook(self, hook, folder, then, env):
        """Runs ``hook`` as if unpacked in a directory holding ``folder``,
        then ``then``; returns the finished process and the folder's path."""
        run_dir = self.path("run")
        carried = os.path.join(run_dir, folder)
        os.makedirs(carried, exist_ok=True)
        code = ("import os, sys; sys._ZEBPASS = %r; "
                "exec(open(%r).read(), {'__name__': 'hook'}); " % (run_dir, hook)
                + then)
        done = run([PYTHON, "-I", "-c", code], env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done, carried

    def assert_carried(self, contents, *relative):
        for name in relative:
            self.assertTrue(os.path.isfile(os.path.join(contents, name)),
                            "%s not carried: %s" % (name, sorted(os.listdir(contents))))


@unittest.skipUnless(importable("PyQt5.QtWidgets"),
                     "Debian's python3-pyqt5 is needed")
class QtPlugins(GuiBuild):
    def test_window_plugins_are_carried_with_what_they_link_to(self):
        for binding in ("PyQt5", "PySide2"):
            if binding == "PySide2" and not importable("PySide2.QtWidgets"):
                continue
            with self.subTest(binding=binding):
                contents = self.build_onedir(
                    "from %s import QtWidgets\n" % binding)
                self.assert_carried(
                    contents, "qt5_plugins/platforms/libqxcb.so",
                    "qt5_plugins/platforminputcontexts/"
                    "libcomposeplatforminputcontextplugin.so",
                    # libqxcb's own libraries: the xcb integration and below
                    "libQt5XcbQpa.so.5", "libxcb-icccm.so.4",
                    "libxkbcommon-x11.so.0")
                # only what a window needs: not the other platforms
                self.assertEqual(os.listdir(os.path.join(
                    contents, "qt5_plugins", "platforms")), ["libqxcb.so"])

    def test_hook_puts_the_carried_plugins_first_without_the_environment(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("QT_")}
        done, plugins = self.run_hook(
            QT_HOOK, "qt5_plugins",
            "from PyQt5 import QtCore; "
            "app = QtCore.QCoreApplication(['t']); "
            "print(QtCore.QCoreApplication.libraryPaths()[0]); "
            "print(os.environ.get('QT_PLUGIN_PATH'))", env)
        self.assertEqual(done.stdout.split("\n")[:2], [plugins, "None"])


@unittest.skipUnless(importable("gi"), "Debian's python3-gi is needed")
class GiTypelibs(GuiBuild):
    def test_typelibs_and_the_libraries_they_name_are_carried(self):
        contents = self.build_onedir(
            'import gi\ngi.require_version("Gtk", "3.0")\n'
            "from gi.repository import Gtk\n")
        self.assert_carried(
            contents, "gi_typelibs/Gtk-3.0.typelib",
            # what Gtk's typelib depends on, and what Gdk's override loads
            "gi_typelibs/GObject-2.0.typelib", "gi_typelibs/Gdk-3.0.typelib",
            "gi_typelibs/GdkX11-3.0.typelib",
            # the libraries the typelibs name, and what those link to
            "libgtk-3.so.0", "libgdk-3.so.0", "libgirepository-1.0.so.1",
            "libepoxy.so.0")
        listing = run([QUENZA, "inspect", "--pyz",
                       self.path("dist", "main", "main")])
        self.assertEqual(listing.returncode, 0, listing.stderr)
        for override in ("gi.overrides.Gtk", "gi.overrides.GLib",
                         "gi.overrides.GObject"):
            self.assertRegex(listing.stdout, r"\s%s\n" % override)

    def test_only_the_namespaces_the_code_imports_are_carried(self):
        contents = self.build_onedir(
            'import gi\ngi.require_version("GLib", "2.0")\n'
            "from gi.repository import GLib\n")
        self.assert_carried(contents, "gi_typelibs/GLib-2.0.typelib",
                            "libglib-2.0.so.0")
        for absent in ("gi_typelibs/Gtk-3.0.typelib", "libgtk-3.so.0"):
            self.assertFalse(os.path.exists(os.path.join(contents, absent)),
                             absent)

    def test_hook_puts_the_carried_typelibs_first_without_leaking(self):
        env = {k: v for k, v in os.environ.items() if k != "GI_TYPELIB_PATH"}
        for user, expected in ((None, "None"), ("/user/typelibs", "/user/typelibs")):
            with self.subTest(user=user):
                environment = dict(env, GI_TYPELIB_PATH=user) if user else env
                done, typelibs = self.run_hook(
                    GI_HOOK, "gi_typelibs",
                    "import gi; gi.require_version('GIRepository', '2.0'); "
                    "from gi.repository import GIRepository; "
                    "print(GIRepository.Repository.get_search_path()); "
                    "print(os.environ.get('GI_TYPELIB_PATH'))", environment)
                paths, variable = done.stdout.split("\n")[:2]
                first = [typelibs, user] if user else [typelibs]
                self.assertEqual(ast.literal_eval(paths)[:len(first)], first)
                self.assertEqual(variable, expected)


if __name__ == "__main__":
    unittest.main()
