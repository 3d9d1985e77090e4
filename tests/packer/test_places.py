"""Where extension modules go in the run directory, by their name and
file."""

import importlib.machinery
import os
import sysconfig
import unittest

import packer_support  # noqa: F401 (puts the packer on sys.path)
from quenza.collection import collect

SUFFIX = importlib.machinery.EXTENSION_SUFFIXES[0]
DYNLOAD = sysconfig.get_config_var("DESTSHARED")


class ExtensionPlaces(unittest.TestCase):

    def test_extension_modules_go_where_the_import_system_looks(self):
        cases = [
            ("fast", "/site/fast" + SUFFIX, "lib-dynload/fast" + SUFFIX),
            ("_json", os.path.join(DYNLOAD, "_json" + SUFFIX),
             "lib-dynload/_json" + SUFFIX),
            ("pkg.fast", "/site/pkg/fast" + SUFFIX, "pkg/fast" + SUFFIX),
            # A package's __init__: in the package's directory, so that
            # subpackages' ones do not collide in lib-dynload.
            ("cpkg", "/site/cpkg/__init__" + SUFFIX,
             "cpkg/__init__" + SUFFIX),
            ("cpkg.sub", "/site/cpkg/sub/__init__" + SUFFIX,
             "cpkg/sub/__init__" + SUFFIX),
        ]
        for name, path, dest in cases:
            with self.subTest(name):
                self.assertEqual(collect.extension_dest(name, path), dest)


if __name__ == "__main__":
    unittest.main()
