"""The packer's modules import one way: each imports on its own, and the
graph drawn from their import statements (those inside functions too) has
no cycle."""

import ast
import glob
import os
import subprocess
import sys
import unittest

from packer_support import PACKER_DIR

PACKAGE_DIR = os.path.join(PACKER_DIR, "quenza")
# Programs, not library modules: importing them runs them.
PROGRAMS = {"__main__", "qnz_bootstrap"}


def module_names():
    return sorted(os.path.basename(p)[:-3]
                  for p in glob.glob(os.path.join(PACKAGE_DIR, "*.py")))


def package_imports(name):
    """The package's modules that module ``name`` imports."""
    with open(os.path.join(PACKAGE_DIR, name + ".py")) as f:
        tree = ast.parse(f.read())
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and node.level == 1:
            if node.module:
                found.add(node.module.split(".")[0])
            else:
                found.update(a.name for a in node.names)
        elif isinstance(node, ast.Import):
            found.update(a.name.split(".")[1] for a in node.names
                         if a.name.startswith("quenza."))
    return {m for m in found if m in module_names()} - {name}


def cycle(graph):
    """One cycle of ``graph`` as a list of names, or None."""
    done, path = set(), []

    def visit(node):
        if node in path:
            return path[path.index(node):] + [node]
        if node in done:
            return None
        path.append(node)
        for after in sorted(graph[node]):
            found = visit(after)
            if found:
                return found
        path.pop()
        done.add(node)
        return None

    for node in sorted(graph):
        found = visit(node)
        if found:
            return found
    return None


class ImportGraphTest(unittest.TestCase):
    def test_no_cycle_in_the_import_graph(self):
        graph = {name: package_imports(name) for name in module_names()}
        self.assertEqual(cycle(graph), None, graph)
        self.assertEqual(cycle({"a": {"b"}, "b": {"c"}, "c": {"a"}}),
                         ["a", "b", "c", "a"])

    def test_every_module_imports_on_its_own(self):
        for name in sorted(set(module_names()) - PROGRAMS):
            with self.subTest(module=name):
                done = subprocess.run(
                    [sys.executable, "-c", "import quenza." + name],
                    cwd=PACKER_DIR, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, universal_newlines=True,
                    timeout=60)
                self.assertEqual(done.returncode, 0, done.stderr)

    def test_library_never_imports_the_command_side(self):
        for name in sorted(set(module_names()) - {"cli", "__main__"}):
            self.assertNotIn("checkout", package_imports(name), name)


if __name__ == "__main__":
    unittest.main()
