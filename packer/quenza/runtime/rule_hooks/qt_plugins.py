# Run-time hook: Qt finds the plug-ins carried under qt5_plugins/ first.
# They use Qt's private API and must match the carried Qt libraries, which
# a system's own plug-in directory may not (another Qt 5 version), so the
# directory is put first always, not only where the system has none; the
# system's directories stay after it for plug-ins not carried. It is
# added with QCoreApplication.addLibraryPath as soon as the binding's
# QtCore is imported (QGuiApplication loads the platform plug-in when it
# is created, later), not through $QT_PLUGIN_PATH, which child processes
# would inherit: another program's Qt would load these plug-ins. Nothing
# is imported before the application imports QtCore itself.
import os
import sys

_PLUGINS = os.path.join(sys._ZEBPASS, "qt5_plugins")
_CORES = ("PyQt5.QtCore", "PySide2.QtCore")


class _QtPluginsFinder:
    """Finds nothing itself: for a binding's QtCore it asks the finders
    after it and adds the plug-in directory once the module is executed."""

    @classmethod
    def find_spec(cls, name, path=None, target=None):
        if name not in _CORES:
            return None
        for finder in sys.meta_path:
            if finder is cls or not hasattr(finder, "find_spec"):
                continue
            spec = finder.find_spec(name, path, target)
            if spec is not None:
                break
        else:
            return None
        loader = spec.loader
        if loader is not None and hasattr(loader, "exec_module"):
            exec_module = loader.exec_module

            def exec_and_add_plugins(module):
                exec_module(module)
                module.QCoreApplication.addLibraryPath(_PLUGINS)
            loader.exec_module = exec_and_add_plugins
        return spec


if os.path.isdir(_PLUGINS):
    sys.meta_path.insert(0, _QtPluginsFinder)
