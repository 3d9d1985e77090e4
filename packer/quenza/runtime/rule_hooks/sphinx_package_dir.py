# Run-time hook: Debian's Sphinx looks for its themes, templates and
# scripts under /usr/share/sphinx; the packer put them in share/sphinx of
# the run directory. Set before any other Sphinx module copies the name
# (from sphinx import package_dir).
import os
import sys

import sphinx

sphinx.package_dir = os.path.join(sys._ZEBPASS, "share", "sphinx")
