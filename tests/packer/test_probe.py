"""The import probe: third-party packages are imported at build time in a
child process, and what they import by computed names is collected; the
child is bounded in time and kept off the network, the user's files and
the display, and nothing it prints is taken for its result."""

import os
import socket
import sys
import tempfile
import time
import unittest
from unittest import mock

from packer_support import ScratchTestCase
from quenza.collection import collect, probe
from quenza.output import report


def computed(suffix_code):
    """The __init__ of a package that imports its submodule named
    ``"_" + <the value of suffix_code>`` by a computed name, joined at run
    time so that no pattern in the code shows it to the import scanner."""
    return ("import importlib\n"
            "importlib.import_module('.'.join((__name__, '_' + (%s))))\n" % suffix_code)


class ProbeTestCase(ScratchTestCase):
    def tree(self, files):
        for relative, content in files.items():
            self.write(relative, content)

    def collect(self, script, **kwargs):
        with mock.patch.object(sys, "path", [self.path("lib")] + sys.path):
            found = collect.collect(self.path(script), **kwargs)
        found.names = {m.name for m in found.modules} | \
            {e.name for e in found.extensions}
        return found


class ComputedImportsTest(ProbeTestCase):
    def test_what_packages_import_by_computed_names_is_collected(self):
        # sys.flags is only known when the code runs: no scanner folds it
        choice = "'c' if sys.flags.optimize >= 0 else 'py'"
        self.tree({
            "app/main.py": "import accel, outer.inner, noisy\n",
            # a top-level package choosing its accelerator
            "lib/accel/__init__.py": "import sys\n" + computed(choice),
            "lib/accel/_c.py": "", "lib/accel/_py.py": "",
            # a subpackage the script imports itself, its parent silent
            "lib/outer/__init__.py": "",
            "lib/outer/inner/__init__.py": "import sys\n" + computed(choice),
            "lib/outer/inner/_c.py": "", "lib/outer/inner/_py.py": "",
            # what a package prints must not be read as the probe's result
            "lib/noisy/__init__.py":
                "import os, sys\n"
                "print('{\"done\": true}')\n"
                "sys.stdout.flush()\n"
                "os.write(1, b'{\"name\": \"noisy\", \"imported\": []}\\n')\n"
                "print('{\"done\": true}', file=sys.stderr)\n"
                + computed("'loud'"),
            "lib/noisy/_loud.py": "",
        })
        found = self.collect("app/main.py")
        for name in ("accel._c", "outer.inner._c", "noisy._loud"):
            self.assertIn(name, found.names)
        for name in ("accel._py", "outer.inner._py"):
            self.assertNotIn(name, found.names)
        self.assertEqual([], [w for w in found.warnings if "build time" in w])

    def test_the_standard_library_and_unreached_packages_are_not_imported(self):
        # a package that is only on the path, and one the application
        # reaches: only the second is imported (and says so)
        self.tree({
            "app/main.py": "import reached\n",
            "lib/reached/__init__.py": computed("'yes'"),
            "lib/reached/_yes.py": "",
            "lib/unreached/__init__.py": computed("'yes'"),
            "lib/unreached/_yes.py": "",
        })
        with mock.patch.object(probe, "imported_by",
                               wraps=probe.imported_by) as imported_by:
            found = self.collect("app/main.py")
        asked = {name for call in imported_by.call_args_list
                 for name in call[0][0]}
        self.assertIn("reached", asked)
        self.assertNotIn("unreached", asked)
        self.assertNotIn("importlib", asked)  # the standard library
        self.assertIn("reached._yes", found.names)
        self.assertNotIn("unreached", found.names)


class FailingImportsTest(ProbeTestCase):
    def test_a_package_that_hangs_raises_or_dies_is_a_warning(self):
        limit = 2
        self.tree({
            "app/main.py": "import aaa_hangs, bad_raises, dies, zz_after\n",
            "lib/aaa_hangs/__init__.py": "import time\ntime.sleep(600)\n",
            "lib/bad_raises/__init__.py": "raise RuntimeError('boom at import')\n",
            "lib/dies/__init__.py": "import os\nos._exit(3)\n",
            # sorted after the others: imported by a retry, one per child
            "lib/zz_after/__init__.py": computed("'found'"),
            "lib/zz_after/_found.py": "",
        })
        start = time.monotonic()
        found = self.collect("app/main.py", probe_timeout=limit)
        elapsed = time.monotonic() - start
        self.assertLess(elapsed, 10 * limit)
        self.assertIn("zz_after._found", found.names)
        text = report.text(found)
        for package, reason in (
                ("aaa_hangs", "no answer within 2 s"),
                ("bad_raises", "RuntimeError: boom at import"),
                ("dies", "exit status 3")):
            with self.subTest(package=package):
                self.assertIn("importing %s at build time failed: %s"
                              % (package, reason), text)
        self.assertNotIn("zz_after", " ".join(found.warnings))


class SandboxTest(ProbeTestCase):
    def test_the_child_has_no_network(self):
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(5)
        listener.setblocking(False)
        port = listener.getsockname()[1]
        self.tree({
            "app/main.py": "import net\n",
            "lib/net/__init__.py":
                "import importlib, socket\n"
                "def attempt(address):\n"
                "    try:\n"
                "        socket.create_connection(address, timeout=3).close()\n"
                "        return 'reached'\n"
                "    except OSError:\n"
                "        return 'refused'\n"
                "def resolve():\n"
                "    try:\n"
                "        socket.getaddrinfo('localhost', 80)\n"
                "        return 'resolved'\n"
                "    except OSError:\n"
                "        return 'unresolved'\n"
                "for name in ('local_' + attempt(('127.0.0.1', %d)),\n"
                "             'public_' + attempt(('1.1.1.1', 53)),\n"
                "             'dns_' + resolve()):\n"
                "    importlib.import_module('.'.join((__name__, '_' + name)))\n" % port,
        })
        for name in ("local", "public"):
            for outcome in ("reached", "refused"):
                self.write("lib/net/_%s_%s.py" % (name, outcome), "")
        self.write("lib/net/_dns_resolved.py", "")
        self.write("lib/net/_dns_unresolved.py", "")
        # the network namespace where it can be had, and the audit hook
        # alone where it cannot
        for cut in sorted({probe._network_cut(), ()}):
            with self.subTest(cut=cut), \
                    mock.patch.object(probe, "_network_cut", lambda: cut):
                found = self.collect("app/main.py")
                self.assertLessEqual({"net._local_refused", "net._public_refused",
                                      "net._dns_unresolved"}, found.names)
                self.assertEqual(set(), {n for n in found.names
                                         if n.endswith("_reached")})
                with self.assertRaises(BlockingIOError):
                    listener.accept()[0].close()

    def test_the_child_writes_nothing_of_the_user_and_sees_no_display(self):
        home = self.path("home")
        temporary = self.path("tmp")
        os.mkdir(home)
        os.mkdir(temporary)
        facts = {
            # it has a HOME, TMPDIR and XDG directories it can write to
            "home": "os.path.expanduser('~') != %r and "
                    "write(os.path.expanduser('~/at-import'))" % home,
            "tmp": "write(os.path.join(tempfile.gettempdir(), 'at-import'))",
            "config": "write(os.path.join(os.environ['XDG_CONFIG_HOME'], "
                      "'pkg', 'rc'))",
            "cwd": "os.listdir('.') == [] and write('at-import')",
            "display": "'DISPLAY' not in os.environ and "
                       "'WAYLAND_DISPLAY' not in os.environ",
            "stdin": "sys.stdin.read() == ''",
        }
        init = ("import importlib, os, sys, tempfile\n"
                "def write(path):\n"
                "    os.makedirs(os.path.dirname(os.path.abspath(path)), "
                "exist_ok=True)\n"
                "    with open(path, 'w') as f:\n"
                "        f.write('x')\n"
                "    return True\n")
        for fact, test in sorted(facts.items()):
            init += "importlib.import_module('.'.join((__name__, '_%s_' + " \
                    "('yes' if %s else 'no'))))\n" % (fact, test)
            for outcome in ("yes", "no"):
                self.write("lib/sandboxed/_%s_%s.py" % (fact, outcome), "")
        self.tree({"app/main.py": "import sandboxed\n",
                   "lib/sandboxed/__init__.py": init})
        environment = {"HOME": home, "QUENZA_CACHE_DIR": "", "DISPLAY": ":99",
                       "WAYLAND_DISPLAY": "wayland-9", "TMPDIR": temporary}
        cwd = os.getcwd()
        with mock.patch.dict(os.environ, environment), \
                mock.patch.object(tempfile, "tempdir", temporary):
            for name in ("XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                         "XDG_DATA_HOME", "XDG_STATE_HOME"):
                os.environ.pop(name, None)
            found = self.collect("app/main.py")
        self.assertEqual({"sandboxed._%s_yes" % fact for fact in facts},
                         {n for n in found.names
                          if n.startswith("sandboxed._")})
        # the user's HOME untouched, the probe's directories removed
        self.assertEqual([], os.listdir(home))
        self.assertEqual([], os.listdir(temporary))
        self.assertFalse(os.path.exists(os.path.join(cwd, "at-import")))


if __name__ == "__main__":
    unittest.main()
