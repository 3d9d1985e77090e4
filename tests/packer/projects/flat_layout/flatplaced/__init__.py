import os

from flatplaced.words import WORD


def word():
    with open(os.path.join(os.path.dirname(__file__), "greeting.txt")) as f:
        return "flat layout: %s, %s" % (WORD, f.read().strip())
