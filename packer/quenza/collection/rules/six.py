"""six.moves is a virtual package: six's own importer serves
six.moves.NAME from the standard-library module its table
six._moved_attributes names (six.moves.urllib.parse and its siblings from
the tables _urllib_parse_moved_attributes and the like). Each moved name
brings its module only where collected code imports it or reaches it as
an attribute (`from six.moves import queue`, six.moves.tkinter): the table
holds tkinter, dbm and xmlrpc.server, which few users of six touch."""

# Asked of the library itself, as {name below six.moves: [modules]}.
TABLE = """(lambda six, sub: dict(
    [(a.name, [a.mod]) for a in six._moved_attributes
     if not a.mod.startswith(six.__name__ + '.')]
    + [(s + a[1:], sorted({m.mod for m in getattr(
           six, '_urllib_%s_moved_attributes' % a[1:])}))
       for s in ('urllib.', 'urllib_') for a in sub]
    + [('urllib', sorted({m.mod for a in sub for m in getattr(
           six, '_urllib_%s_moved_attributes' % a[1:])}))]))(
    {module}, ('.parse', '.error', '.request', '.response', '.robotparser'))"""


def hook(rules):
    table = rules.evaluate(TABLE.replace("{module}", rules.module),
                           rules.module)
    rules.virtual_package(rules.module + ".moves", table)
