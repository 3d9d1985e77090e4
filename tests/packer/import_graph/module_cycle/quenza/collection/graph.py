from . import collect  # noqa: F401
