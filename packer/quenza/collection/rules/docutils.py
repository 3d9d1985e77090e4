"""Docutils loads its readers, parsers, writers and language modules by
computed names (docutils.readers.get_reader_class and its siblings call
importlib.import_module("docutils.writers." + name), the directives
registry names modules of docutils.parsers.rst.directives); all of those
packages are collected whole.

Debian's docutils keeps its writers' templates and style sheets under
/usr/share/docutils and finds them with docutils._datadir(); they are
shipped inside the package's own directory, where upstream docutils keeps
them, and a run-time hook makes _datadir() answer that directory."""

PLUGIN_PACKAGES = ("docutils.readers", "docutils.parsers",
                   "docutils.writers", "docutils.languages",
                   "docutils.parsers.rst.directives",
                   "docutils.parsers.rst.languages")


def hook(rules):
    for package in PLUGIN_PACKAGES:
        rules.collect_submodules(package)
    data = rules.evaluate(
        "getattr(docutils, '_debian_package', 0) and "
        "docutils._datadir(os.path.join(os.path.dirname(docutils.__file__),"
        " 'x'))", "docutils", "os")
    if data:
        rules.add_data(data, "docutils")
        rules.runtime_hook("docutils_datadir.py")
