from quenza.command import cli  # noqa: F401
