# Run-time hook: where the system lacks the CA bundle that certifi names,
# certifi.where() (and contents(), which reads it) name the copy packed
# beside the package.
import os
import sys

import certifi
import certifi.core

_system = certifi.where()
if not os.path.isfile(_system):
    _carried = os.path.join(sys._ZEBPASS, "certifi", os.path.basename(_system))

    def where():
        return _carried

    certifi.where = certifi.core.where = where
