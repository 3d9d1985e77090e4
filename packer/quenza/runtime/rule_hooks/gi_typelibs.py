# Run-time hook: GObject introspection reads the typelibs carried in
# gi_typelibs/ first. They must match the carried shared libraries, which
# a system's own typelibs may not, so the directory comes first always;
# the system's directories stay after it for namespaces not carried.
# libgirepository reads $GI_TYPELIB_PATH once, when the default
# repository is first made; gi.importer makes it as soon as gi.repository
# is imported. So the variable is set (the directory put before the
# user's value) when gi._gi, PyGObject's C module, is imported, the
# repository is made at once, and the user's value is given back: child
# processes, whose GI may be another version, do not inherit it.
import os
import sys

_TYPELIBS = os.path.join(sys._ZEBPASS, "gi_typelibs")


class _TypelibsFinder:
    """Finds nothing itself: for gi._gi it asks the finders after it and
    makes the default repository with the carried typelibs first."""

    @classmethod
    def find_spec(cls, name, path=None, target=None):
        if name != "gi._gi":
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

            def exec_with_typelibs(module):
                user = os.environ.get("GI_TYPELIB_PATH")
                os.environ["GI_TYPELIB_PATH"] = (
                    _TYPELIBS + os.pathsep + user if user else _TYPELIBS)
                try:
                    exec_module(module)
                    module.Repository.get_default()
                finally:
                    if user is None:
                        del os.environ["GI_TYPELIB_PATH"]
                    else:
                        os.environ["GI_TYPELIB_PATH"] = user
            loader.exec_module = exec_with_typelibs
        return spec


if os.path.isdir(_TYPELIBS):
    sys.meta_path.insert(0, _TypelibsFinder)
