"""pkg_resources.extern installs an importer that serves
pkg_resources.extern.NAME from the vendored copy pkg_resources._vendor.NAME
or, where a distribution removed the copies (Debian does), from the
top-level package NAME, for every NAME of its table ``names``; both are
collected, whole."""


def hook(rules):
    for name in rules.evaluate("list(pkg_resources.extern.names)",
                               "pkg_resources.extern"):
        for package in ("pkg_resources._vendor." + name, name):
            rules.hidden_import(package)
            rules.collect_submodules(package)
