from flatplaced.words import WORD


def word():
    return "flat layout: " + WORD
