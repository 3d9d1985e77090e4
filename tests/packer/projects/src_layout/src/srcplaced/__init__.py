from srcplaced.words import WORD


def word():
    return "src layout: " + WORD
