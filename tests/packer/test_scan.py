"""Reading imports out of source: where each import sits (a function, a
try statement, a block that runs only as a program) and the calls and
constants that name modules, codecs and distributions."""

import sys
import unittest

import packer_support  # noqa: F401  (puts the packer on the path)
from quenza.collection import imports

# (source, library, stdlib, [(module, in_function, in_try)])
PLACES = [
    ("f = lambda: importlib.import_module('lazy')\nimport_module('eager')\n",
     True, False, [("lazy", True, False), ("eager", False, False)]),
    ("x = f(import_module('a', g(import_module('b'))), import_module('c'))\n",
     True, False, [("a", False, False), ("b", False, False),
                   ("c", False, False)]),
    ("class C:\n    import in_class\n    def m(self):\n"
     "        import in_method\n        g = (lambda: __import__('deep'))\n",
     True, False, [("in_class", False, False), ("in_method", True, False),
                   ("deep", True, False)]),
    ("try:\n    import first\nexcept ImportError:\n    import second\n"
     "else:\n    import after\nfinally:\n    x = [find_spec('spec') for _ in y]\n",
     True, False, [("first", False, True), ("second", False, False),
                   ("after", False, False), ("spec", False, False)]),
    ("if __name__ == '__main__':\n    import as_program\nelse:\n"
     "    import otherwise\n",
     True, False, [("otherwise", False, False)]),
    ("if __name__ == '__main__':\n    import as_program\nelse:\n"
     "    import otherwise\n",
     False, False, [("as_program", False, False), ("otherwise", False, False)]),
    ("try:\n    if '__main__' == __name__:\n        import skipped\n"
     "except ImportError:\n    if __name__ == '__main__':\n        import kept\n",
     True, False, [("kept", False, False)]),
    ("def _test():\n    import doctest\ndef work():\n    import json\n",
     True, True, [("json", True, False)]),
    ("def _test():\n    import doctest\n",
     True, False, [("doctest", True, False)]),
    ("with f(import_module('w')) as g:\n    from . import sibling\n",
     True, False, [("w", False, False), ("", False, False)]),
]

if sys.version_info >= (3, 10):
    PLACES.append(("match x:\n    case {'k': 1} if import_module('guard'):\n"
                   "        import in_case\n", True, False,
                   [("guard", False, False), ("in_case", False, False)]))


class ScanTest(unittest.TestCase):
    def scan(self, source, library=True, stdlib=False):
        return imports.scan(imports.parse(source, "m.py"), library, stdlib)

    def test_where_each_import_sits(self):
        for source, library, stdlib, expected in PLACES:
            with self.subTest(source=source, library=library):
                found = self.scan(source, library, stdlib)
                self.assertEqual([(r.name, r.in_function, r.in_try)
                                  for r in found.imports], expected)

    def test_handler_imports_stand_in_for_the_body(self):
        found = self.scan("try:\n    import a\nexcept ImportError:\n"
                          "    import b\ntry:\n    import c\nexcept E:\n"
                          "    pass\n")
        a, b, c = found.imports
        self.assertEqual((a.group, b.fallback_of), (1, 1))
        self.assertEqual((c.group, c.fallback_of), (2, 0))

    def test_codecs_distributions_and_entry_points(self):
        found = self.scan(
            "t = f'{x:{\"utf-16\"}}' + 'cp1252'\n"
            "v = (lambda: metadata.version('Pygments==2'))()\n"
            "load_entry_point('Dist==1.0', 'console_scripts', 'tool')\n")
        self.assertEqual(found.codecs, ["encodings.cp1252",
                                        "encodings.utf_16"])
        self.assertEqual(found.distributions, ["Pygments"])
        self.assertEqual(found.entry_points,
                         [("Dist==1.0", "console_scripts", "tool")])

    def test_unparsable_source_is_an_error_not_a_scan(self):
        for source in (b"def (:\n", b"x = 1\0\n"):
            data, error = imports.scan_source(source, "m.py", True)
            self.assertIsNone(data)
            self.assertIsInstance(error, (SyntaxError, ValueError))
        data, error = imports.scan_source(b"import os\n", "m.py", True)
        self.assertEqual([r.name for r in
                          imports.scan_from_data(data).imports], ["os"])


if __name__ == "__main__":
    unittest.main()
