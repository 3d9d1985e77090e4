"""PySide2's Qt loads its platform integration ("xcb" on X11) and other
plug-ins from the plug-in directory QLibraryInfo names; the ones a window
needs are carried (quenza.collection.qt_plugins)."""

from quenza.collection import qt_plugins


def hook(rules):
    qt_plugins.carry(rules, "PySide2.QtCore")
