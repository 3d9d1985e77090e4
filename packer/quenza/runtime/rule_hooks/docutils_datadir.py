# Run-time hook: the packed docutils finds its templates and style sheets
# beside its modules (where the packer put them), not under /usr/share.
import os

import docutils

if getattr(docutils, "_debian_package", 0):
    def _datadir(path):
        return os.path.dirname(path)

    docutils._datadir = _datadir
    docutils._datadir_latex = _datadir
