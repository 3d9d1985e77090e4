"""setuptools.extern installs an importer that serves
setuptools.extern.NAME from the vendored copy setuptools._vendor.NAME
or, where a distribution removed the copies (Debian does), from the
top-level package NAME, for every NAME of its table ``names``; both are
collected, whole."""


def hook(rules):
    for name in rules.evaluate("list(setuptools.extern.names)",
                               "setuptools.extern"):
        for package in ("setuptools._vendor." + name, name):
            rules.hidden_import(package)
            rules.collect_submodules(package)
