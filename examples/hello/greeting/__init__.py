from .words import salutation


def greet(name):
    return "%s, %s!" % (salutation(), name)
