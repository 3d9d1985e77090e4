"""quenza_splash, the application's side of the splash channel, run by every
CPython 3.8-3.15 of this machine against a real socket pair whose other end
the test holds in the bootloader's place; and what the packer adds for it.
(The bootloader's side, under Xvfb, is tests/e2e/test_splash_control.py.)"""

import json
import marshal
import os
import socket
import subprocess
import sys
import unittest

from packer_support import PACKER_DIR, QUENZA, ScratchTestCase, run

sys.path.insert(0, os.path.join(os.path.dirname(PACKER_DIR), "tests", "e2e"))
import e2e_support  # noqa: E402

from quenza import RUNTIME_DIR, QuenzaError  # noqa: E402
from quenza.format import archive, names  # noqa: E402
from quenza.compiled import pyz  # noqa: E402
from quenza.pipeline.build import build  # noqa: E402
from quenza.options.build_options import BuildOptions, check_options  # noqa: E402

# Runs the calls on the command line (see call()) against the module, with the
# descriptor of argv[1] (or none) handed over as the bootloader does, and
# prints what each returned, and which modules importing it loaded.
DRIVER = r'''
import json, sys, time
before = set(sys.modules)
if sys.argv[1] != "-":
    sys._QNZ_SPLASH_FD = sys.argv[1]
import quenza_splash
results = []
for call in sys.argv[2:]:
    name, *arguments = json.loads(call)
    started = time.monotonic()
    value = getattr(quenza_splash, name)(*arguments)
    results.append([name, value, round(time.monotonic() - started, 3)])
print(json.dumps({"results": results,
                  "loaded": sorted(set(sys.modules) - before),
                  "attribute_left": hasattr(sys, "_QNZ_SPLASH_FD")}))
'''


def call(name, *arguments):
    """One call for DRIVER's command line."""
    return json.dumps([name] + list(arguments))


def read_messages(data):
    """(kind, payload) of every whole message in data."""
    messages = []
    while len(data) >= 5:
        length = int.from_bytes(data[1:5], "big")
        messages.append((data[:1], data[5:5 + length]))
        data = data[5 + length:]
    return messages


class ModuleTest(unittest.TestCase):
    """The module as each interpreter runs it, outside any packaged
    application, as during development but with a channel handed over."""

    @classmethod
    def setUpClass(cls):
        cls.pythons = e2e_support.interpreters()
        if not cls.pythons:
            raise AssertionError("no CPython 3.8-3.15 found")

    def drive(self, python, fd, *calls):
        done = subprocess.run(
            [python, "-I", "-c", "import sys; sys.path.insert(0, %r)\n" % RUNTIME_DIR
             + DRIVER, str(fd) if fd is not None else "-"] + list(calls),
            pass_fds=(fd,) if fd is not None else (), capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        return json.loads(done.stdout)

    def test_without_a_channel_every_call_does_nothing(self):
        for interpreter in self.pythons:
            with self.subTest(interpreter.label):
                seen = self.drive(interpreter.executable, None, call("is_alive"),
                                  call("update_text", "x"), call("close"),
                                  call("is_alive"))
                self.assertEqual([r[:2] for r in seen["results"]],
                                 [["is_alive", False], ["update_text", None],
                                  ["close", None], ["is_alive", False]])
                # Nothing but the module itself: it costs an application
                # without a splash screen no further files.
                self.assertEqual(seen["loaded"], ["quenza_splash"])

    def test_texts_then_close_reach_the_channel_as_messages(self):
        long_text = "\u00e9" * 600  # 1200 bytes: cut to 512 whole characters
        for interpreter in self.pythons:
            with self.subTest(interpreter.label):
                ours, theirs = socket.socketpair()
                with ours, theirs:
                    ours.settimeout(60)
                    # The bootloader shuts its end down once it has closed
                    # the splash screen: here as soon as "C" arrives.
                    process = subprocess.Popen(
                        [interpreter.executable, "-I", "-c",
                         "import sys; sys.path.insert(0, %r)\n" % RUNTIME_DIR + DRIVER,
                         str(theirs.fileno()), call("is_alive"),
                         call("update_text", "Loading"), call("update_text", long_text),
                         call("update_text", "a\0b"), call("close"), call("is_alive"),
                         call("update_text", "after")],
                        pass_fds=(theirs.fileno(),), stdout=subprocess.PIPE)
                    theirs.close()
                    received = b""
                    while not received.endswith(b"C\0\0\0\0"):
                        chunk = ours.recv(65536)
                        self.assertTrue(chunk, received)
                        received += chunk
                    ours.shutdown(socket.SHUT_WR)
                    out, _ = process.communicate(timeout=60)
                    self.assertEqual(ours.recv(65536), b"")  # nothing after close
                seen = json.loads(out)
                self.assertEqual(read_messages(received), [
                    (b"T", b"Loading"), (b"T", ("\u00e9" * 512).encode()),
                    (b"T", "a\ufffdb".encode()), (b"C", b"")])
                self.assertEqual([r[:2] for r in seen["results"]],
                                 [["is_alive", True], ["update_text", None],
                                  ["update_text", None], ["update_text", None],
                                  ["close", None], ["is_alive", False],
                                  ["update_text", None]])
                self.assertFalse(seen["attribute_left"])

    def test_calls_do_not_wait_for_a_bootloader_that_reads_nothing(self):
        # The other end is open but never read: the socket's buffer fills and
        # a send gives up after its time-out, dropping the channel; close()
        # does not wait for a splash screen that never goes.
        interpreter = self.pythons[-1]
        ours, theirs = socket.socketpair()
        with ours, theirs:
            calls = [call("update_text", "x" * 1000)] * 2000 + [call("is_alive"),
                                                                call("close")]
            seen = self.drive(interpreter.executable, theirs.fileno(), *calls)
        results = seen["results"]
        self.assertEqual(results[-2][:2], ["is_alive", False])
        self.assertLess(max(r[2] for r in results), 30, "a call hung")

    def test_the_channel_is_not_inherited_by_programs_the_module_starts(self):
        # Handed over without close-on-exec, the module makes it so.
        interpreter = self.pythons[-1]
        ours, theirs = socket.socketpair()
        with ours, theirs:
            handed = theirs.fileno()
            os.set_inheritable(handed, True)
            probe = ("import os, subprocess, sys; sys.path.insert(0, %r)\n"
                     "sys._QNZ_SPLASH_FD = sys.argv[1]\nimport quenza_splash\n"
                     "print(subprocess.run(['ls', '/proc/self/fd/'], close_fds=False,"
                     " capture_output=True, text=True).stdout)" % RUNTIME_DIR)
            done = subprocess.run([interpreter.executable, "-I", "-c", probe,
                                   str(theirs.fileno())], pass_fds=(theirs.fileno(),),
                                  capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("2", done.stdout.split())
        self.assertNotIn(str(handed), done.stdout.split())


class PackerTest(ScratchTestCase):
    def build(self, source="print(1)\n", **kwargs):
        script = self.write("app/main.py", source)
        self.write("app/quenza_splash.py", "MINE = True\n")  # a developer's copy
        options = BuildOptions(script=script, bootloader=self.fake_bootloader(),
                               distpath=self.path("dist"), **kwargs)
        check_options(options)
        return archive.read_archive(build(options))

    def test_every_pyz_holds_the_packers_module(self):
        for splash in (None, self.write("s.png", b"\x89PNG\r\n\x1a\nrest")):
            with self.subTest(splash=splash):
                info = self.build("import quenza_splash\n", splash=splash)
                by_name = {e.name: e for e in info.toc}
                data = archive.read_entry_data(info, by_name["PYZ.pyz"])
                index = pyz.read_pyz_index(data)
                code = pyz.read_pyz_member(data, index, names.SPLASH_MODULE)
                self.assertIn("is_alive", code.co_names)
                self.assertFalse(index[names.SPLASH_MODULE][0])
                # All the module needs beyond the built-in modules, once.
                sockets = [n for n in by_name if n.startswith("lib-dynload/_socket.")]
                if "_socket" in sys.builtin_module_names:  # Debian's build
                    self.assertEqual(sockets, [])
                elif splash:
                    self.assertEqual(len(sockets), 1)
                self.assertNotIn(names.SPLASH_CLOSE_SCRIPT_NAME, by_name)

    def test_close_on_start_runs_just_before_the_entry_script(self):
        info = self.build(splash=self.write("s.png", b"\x89PNG\r\n\x1a\nrest"),
                          splash_close_on_start=True)
        scripts = [e for e in info.toc if e.type_code == names.TYPE_SCRIPT]
        self.assertEqual([e.name for e in scripts], [names.SPLASH_CLOSE_SCRIPT_NAME, "main"])
        closed = []

        class Module:
            close = staticmethod(lambda: closed.append(True))

        namespace = {"__builtins__": {"__import__": lambda name, *a: Module}}
        exec(marshal.loads(archive.read_entry_data(info, scripts[0])), namespace)
        self.assertEqual(closed, [True])
        self.assertEqual(set(namespace), {"__builtins__"})  # leaves __main__ alone

    def test_close_on_start_needs_a_splash_screen(self):
        with self.assertRaises(QuenzaError):
            self.build(splash_close_on_start=True)
        done = run([sys.executable, QUENZA, "build", "--bootloader", self.fake_bootloader(),
                    "--distpath", self.path("dist"), "--splash-close-on-start",
                    self.write("app/other.py", "")])
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn("--splash-close-on-start needs --splash", done.stderr)


if __name__ == "__main__":
    unittest.main()
