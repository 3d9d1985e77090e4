def grow():
    from quenza.collection import graph  # noqa: F401
