"""flake8 finds its checkers and formatters, its own included, as entry
points of the groups flake8.extension and flake8.report of every installed
distribution, and reads the versions of pyflakes and pycodestyle from their
metadata."""


def hook(rules):
    for group in ("flake8.extension", "flake8.report"):
        rules.entry_point_modules(group)
