"""six.moves is a virtual package: six's own importer serves
six.moves.NAME from the standard-library module its table
six._moved_attributes names; those modules are collected."""

TABLE = ("sorted({m.mod for m in %s._moved_attributes "
         "if isinstance(m, %s.MovedModule)})")


def hook(rules):
    table = TABLE % (rules.module, rules.module)
    for name in rules.evaluate(table, rules.module):
        rules.hidden_import(name)
