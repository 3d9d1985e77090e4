"""Pygments finds its lexers, formatters and styles by module names it
keeps in tables (pygments.lexers._mapping.LEXERS, the formatters' FORMATTERS
and pygments.styles.STYLE_MAP) and imports them by those names when asked
for one; every module the tables name is collected."""

TABLES = {
    "pygments.lexers._mapping": "sorted({v[0] for v in "
                                "pygments.lexers._mapping.LEXERS.values()})",
    "pygments.formatters._mapping": "sorted({v[0] for v in pygments."
                                    "formatters._mapping.FORMATTERS.values()})",
    "pygments.styles": "sorted({'pygments.styles.' + v.split('::')[0] "
                       "for v in pygments.styles.STYLE_MAP.values()})",
}


def hook(rules):
    for module, expression in TABLES.items():
        rules.hidden_import(*rules.evaluate(expression, module))
