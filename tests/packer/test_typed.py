"""Every public function of the build-time packer carries type hints, for
each parameter and its result, so that mypy (run by the test command)
checks its callers. The in-app code is left out: annotations there would
cost the packed application's start-up the typing module. Rules files are
left out too: the packer loads them by path, and their one function,
``hook(rules)``, is documented in docs/packaging.md."""

import ast
import os
import unittest

from packer_support import PACKER_DIR

PACKAGE_DIR = os.path.join(PACKER_DIR, "quenza")
LEFT_OUT = (os.path.join(PACKAGE_DIR, "runtime"),
            os.path.join(PACKAGE_DIR, "collection", "rules"))


def public_functions(tree):
    """(qualified name, node) of the module's public functions and of the
    public methods of its public classes."""
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            if not node.name.startswith("_"):
                yield node.name, node, False
        elif isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
            for item in node.body:
                if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)) \
                        and not item.name.startswith("_"):
                    static = any(isinstance(d, ast.Name) and
                                 d.id == "staticmethod"
                                 for d in item.decorator_list)
                    yield node.name + "." + item.name, item, not static


def missing_hints(function, is_method):
    """The names of the parameters without a hint, and "return" when the
    result has none."""
    args = function.args
    every = args.posonlyargs + args.args + args.kwonlyargs + [
        a for a in (args.vararg, args.kwarg) if a is not None]
    if is_method and every:
        every = every[1:]  # self or cls
    missing = [a.arg for a in every if a.annotation is None]
    if function.returns is None:
        missing.append("return")
    return missing


def untyped(path):
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    for name, node, is_method in public_functions(tree):
        missing = missing_hints(node, is_method)
        if missing:
            yield "%s:%d %s (%s)" % (os.path.relpath(path, PACKER_DIR),
                                     node.lineno, name, ", ".join(missing))


class TypeHintTest(unittest.TestCase):
    def test_every_public_function_has_type_hints(self):
        found, checked = [], 0
        for folder, dirs, files in os.walk(PACKAGE_DIR):
            dirs.sort()
            if folder.startswith(LEFT_OUT):
                continue
            for name in sorted(files):
                if name.endswith(".py"):
                    checked += 1
                    found += untyped(os.path.join(folder, name))
        self.assertGreater(checked, 50)
        self.assertEqual(found, [], "\n" + "\n".join(found))

    def test_a_function_missing_a_hint_is_found(self):
        tree = ast.parse("def f(a: int, b) -> int: ...\n"
                         "class C:\n"
                         "    def m(self, x: int): ...\n"
                         "    @staticmethod\n"
                         "    def s(y) -> None: ...\n"
                         "    def _private(self, z): ...\n"
                         "def _helper(q): ...\n")
        found = {name: missing_hints(node, method)
                 for name, node, method in public_functions(tree)}
        self.assertEqual(found, {"f": ["b"], "C.m": ["return"],
                                 "C.s": ["y"]})


if __name__ == "__main__":
    unittest.main()
