# Run-time hook: the time zone database packed as zoneinfo-db in the run
# directory serves where the system's is missing. zoneinfo gets it as the
# last directory of its search path (the system's directories stay first:
# the system keeps its database up to date). Debian's pytz and dateutil
# name /usr/share/zoneinfo in their code; on a system without it, the paths
# in those modules' code are turned to the packed copy as they are loaded,
# and pytz's own $PYTZ_TZDATADIR names it.
import os
import sys

_SYSTEM = "/usr/share/zoneinfo"
_CARRIED = os.path.join(sys._ZEBPASS, "zoneinfo-db")
_REWRITTEN = ("pytz", "pytz.tzfile", "dateutil.tz.tz")


def _after_zoneinfo(module):
    module.reset_tzpath(tuple(module.TZPATH) + (_CARRIED,))


def _carried(value):
    """``value``, a constant of code, with the system's paths turned to the
    copy; lists of constants are compiled to tuples, code to code."""
    if isinstance(value, str) and (value == _SYSTEM or
                                   value.startswith(_SYSTEM + "/")):
        return _CARRIED + value[len(_SYSTEM):]
    if isinstance(value, tuple):
        return tuple(_carried(v) for v in value)
    if isinstance(value, type(_carried.__code__)):
        return value.replace(co_consts=_carried(value.co_consts))
    return value


class _Loader:
    """A module's own loader, with a change before or after it runs."""

    def __init__(self, loader, name):
        self._loader = loader
        self._name = name

    def __getattr__(self, attribute):
        return getattr(self._loader, attribute)

    def create_module(self, spec):
        return self._loader.create_module(spec)

    def exec_module(self, module):
        get_code = getattr(self._loader, "get_code", None)
        if self._name in _REWRITTEN and get_code is not None:
            exec(_carried(get_code(module.__name__)), module.__dict__)
            return
        self._loader.exec_module(module)
        if self._name == "zoneinfo":
            _after_zoneinfo(module)


class _Finder:
    """Finds the modules above through the other finders and wraps their
    loaders."""

    @classmethod
    def find_spec(cls, name, path=None, target=None):
        if name != "zoneinfo" and (name not in _REWRITTEN or
                                   os.path.isdir(_SYSTEM)):
            return None
        for finder in sys.meta_path:
            find = getattr(finder, "find_spec", None)
            if finder is cls or find is None:
                continue
            spec = find(name, path, target)
            if spec is not None:
                if spec.loader is not None and \
                        hasattr(spec.loader, "exec_module"):
                    spec.loader = _Loader(spec.loader, name)
                return spec
        return None


if not os.path.isdir(_SYSTEM):
    os.environ.setdefault("PYTZ_TZDATADIR", _CARRIED)
sys.meta_path.insert(0, _Finder)
