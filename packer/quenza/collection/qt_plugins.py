"""Qt 5 loads its platform integration and other plug-ins with dlopen from
the directories QCoreApplication::libraryPaths() lists: $QT_PLUGIN_PATH,
then the plug-in directory built into QtCore (QLibraryInfo's PluginsPath,
/usr/lib/x86_64-linux-gnu/qt5/plugins in Debian), then the executable's
directory. A system without that directory has no "xcb" platform, and
QGuiApplication aborts. The rules of both bindings' QtCore (PyQt5 and
PySide2) ask the binding itself where the plug-ins of the Qt it was
built against are, and carry those a window on X11 needs under
``qt5_plugins/`` of the run directory, as binaries, so that what they
link to (libQt5XcbQpa and the xcb libraries) is carried too."""

import glob
import os
from typing import List

from quenza import QuenzaError
from quenza.collection.hooks import Rules

# Under the run directory; the run-time hook qt_plugins.py names it.
PLUGINS_DEST = "qt5_plugins"
# The plug-ins a window on X11 needs, as globs in the plug-in directory:
# the X11 platform (QGuiApplication aborts without a platform), the GLX
# integration the xcb platform loads for OpenGL windows (QOpenGLWidget;
# the driver itself stays the system's), the compose input context that
# the xcb platform uses when $QT_IM_MODULE is unset (dead keys and
# compose sequences in text fields), and the image formats other than the
# PNG, BMP and XPM ones built into QtGui (icons in GIF, ICO or JPEG).
WINDOW_PLUGINS = (
    "platforms/libqxcb.so",
    "xcbglintegrations/libqxcb-glx-integration.so",
    "platforminputcontexts/libcomposeplatforminputcontextplugin.so",
    "imageformats/*.so",
)
PLUGINS_PATH = "%s.QLibraryInfo.location(%s.QLibraryInfo.PluginsPath)"


def window_plugins(directory: str) -> List[str]:
    """The plug-ins of WINDOW_PLUGINS found in ``directory``, relative."""
    found: List[str] = []
    for pattern in WINDOW_PLUGINS:
        for path in sorted(glob.glob(os.path.join(directory, pattern))):
            found.append(os.path.relpath(path, directory))
    return found


def carry(rules: Rules, qtcore: str) -> None:
    """Carries the window plug-ins of the Qt that the binding's QtCore
    module ``qtcore`` (PyQt5.QtCore, PySide2.QtCore) was built against,
    and the run-time hook that adds their directory to Qt's."""
    directory = rules.evaluate(PLUGINS_PATH % (qtcore, qtcore), qtcore)
    if not directory or not os.path.isfile(
            os.path.join(directory, WINDOW_PLUGINS[0])):
        raise QuenzaError("no X11 platform plug-in in the plug-in directory "
                          "%s of %s's Qt: no Qt plug-ins carried"
                          % (directory, qtcore))
    for relative in window_plugins(directory):
        rules.add_binary(os.path.join(directory, relative),
                         PLUGINS_DEST + "/" + relative)
    rules.runtime_hook("qt_plugins.py")
