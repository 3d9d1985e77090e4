"""pkg_resources.extern (and setuptools.extern, which reads this file)
installs an importer that serves EXTERN.NAME from the vendored copy
PARENT._vendor.NAME or, where a distribution removed the copies (Debian
does), from the top-level package NAME, for every NAME of its table
``names``; both are collected, whole."""


def hook(rules):
    vendored = rules.module.rsplit(".", 1)[0] + "._vendor."
    for name in rules.evaluate("list(%s.names)" % rules.module, rules.module):
        for package in (vendored + name, name):
            rules.hidden_import(package)
            rules.collect_submodules(package)
