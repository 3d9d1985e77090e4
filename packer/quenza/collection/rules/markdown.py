"""Markdown loads extensions named in Markdown(extensions=[...]) through
the entry points of group markdown.extensions (its own extensions are
declared there too) or by importing the name given."""


def hook(rules):
    rules.entry_point_modules("markdown.extensions")
