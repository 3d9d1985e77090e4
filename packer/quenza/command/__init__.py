"""The command line: ``quenza build``, ``init``, ``inspect`` and ``cache``,
the build file (quenza.toml) and the launcher that picks the interpreter.
A thin layer over the rooms below; nothing below imports it."""
