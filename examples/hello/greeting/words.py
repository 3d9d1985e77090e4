import os

_DATA = os.path.join(os.path.dirname(__file__), "salutation.txt")


def salutation():
    with open(_DATA, encoding="utf-8") as f:
        return f.read().strip()
