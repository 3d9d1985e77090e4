from quenza.base import walk  # noqa: F401
