"""Sphinx finds its themes, templates, LaTeX inputs, search scripts and
JavaScript translations under sphinx.package_dir, which upstream is the
package's own directory (collected as its data) and Debian's Sphinx sets
to /usr/share/sphinx, outside the package; Debian's message catalogs
(sphinx.mo) lie in the system's locale directory, where gettext looks
when Sphinx passes it no directory (sys.base_prefix/share/locale).

Where package_dir lies outside the package, it is shipped as share/sphinx
under the run directory (the packed application's sys.prefix, as /usr is
Debian's) and a run-time hook points sphinx.package_dir at it before any
other Sphinx module copies the name; the catalogs are shipped under
share/locale, which is gettext's default directory in the packed
application too."""

import os


def hook(rules):
    shared = rules.evaluate(
        "sphinx.package_dir != os.path.dirname(os.path.abspath("
        "sphinx.__file__)) and os.path.abspath(sphinx.package_dir)",
        "sphinx", "os")
    if not shared or not os.path.isdir(shared):
        return
    rules.add_data(shared, "share/sphinx")
    rules.runtime_hook("sphinx_package_dir.py")
    for path in rules.evaluate(
            "[p for p in glob.glob(os.path.join(sys.base_prefix, 'share', "
            "'locale', '*', 'LC_MESSAGES', 'sphinx.mo'))]",
            "glob", "os", "sys"):
        language = path.split(os.sep)[-3]
        rules.add_data(path, "share/locale/%s/LC_MESSAGES/sphinx.mo" % language)
