"""Real packaged applications started the way an attacker or an unlucky user
would start them: preset markers, a damaged cookie, closed standard
descriptors, Ctrl-C at a terminal, a TMPDIR mounted noexec.

Each application is built once per interpreter and layout when the module
loads; the tests run copies of them."""

import fcntl
import os
import re
import struct
import subprocess
import tempfile
import termios
import textwrap
import time
import unittest

import e2e_support as support

APP = textwrap.dedent(r'''
    import os
    import sys
    import time

    action = sys.argv[1] if len(sys.argv) > 1 else "hello"
    if action == "hello":
        print("HELLO", sys._ZEBPASS, flush=True)
    elif action == "three-files":
        # With 0-2 closed at entry these would take the standard numbers.
        for name in ("one", "two", "three"):
            stream = open(os.path.join(sys.argv[2], name), "w")
            stream.write(name)
            stream.flush()
        raise SystemExit("boom")
    elif action == "interrupted":
        try:
            print("READY", flush=True)
            time.sleep(60)
        except KeyboardInterrupt:
            # A second SIGINT would interrupt this clean-up.
            time.sleep(0.5)
            print("HANDLED", flush=True)
            sys.exit(5)
''')

COOKIE_MAGIC = b"ZEB\x0c\x0b\x0a\x0b\x0e"
COOKIE = struct.Struct(">8sIIII64s")
MODES = ("onedir", "onefile")

WORK = None
SCRIPT = None
APPS = {}
INTERPRETERS = []


def setUpModule():
    global WORK, SCRIPT, INTERPRETERS
    WORK = os.path.realpath(support.scratch_dir("quenza-hostile-"))
    SCRIPT = os.path.join(WORK, "src", "hostile.py")
    os.makedirs(os.path.dirname(SCRIPT))
    with open(SCRIPT, "w") as stream:
        stream.write(APP)
    INTERPRETERS = support.interpreters()
    jobs = {(i.label, mode): dict(script=SCRIPT, distpath=os.path.join(WORK, "dist", i.label, mode),
                                  python=i.executable, mode=mode)
            for i in INTERPRETERS for mode in MODES}
    APPS.update(support.build_many(jobs))


def tearDownModule():
    if WORK:
        support.remove_tree(WORK)


def rewrite_cookie_version(path, version):
    with open(path, "r+b") as stream:
        data = stream.read()
        offset = data.rfind(COOKIE_MAGIC)
        fields = list(COOKIE.unpack_from(data, offset))
        fields[4] = version
        stream.seek(offset)
        stream.write(COOKIE.pack(*fields))


class HostileStart(unittest.TestCase):
    maxDiff = None

    def app(self, interpreter, mode):
        built = APPS.get((interpreter.label, mode))
        if isinstance(built, Exception) or built is None:
            self.fail("build failed: %s" % built)
        return built

    def for_each_app(self, check, modes=MODES):
        self.assertTrue(INTERPRETERS, "no CPython 3.8-3.15 found")
        for interpreter in INTERPRETERS:
            for mode in modes:
                with self.subTest(python=interpreter.label, mode=mode):
                    check(interpreter, mode, self.app(interpreter, mode))

    def fresh_dir(self, name):
        path = tempfile.mkdtemp(prefix=name + "-", dir=WORK)
        return path

    def copy_app(self, exe, mode):
        return support.copy_app(exe, mode, self.fresh_dir("copy"))

    def run_app(self, argv, tmpdir=None, **kwargs):
        env = support.clean_environment(TMPDIR=tmpdir or self.fresh_dir("tmp"), **kwargs)
        return support.run_app(argv, env=env)

    def test_preset_markers_are_refused_and_nothing_is_loaded_from_them(self):
        # A directory of somebody else's holding a "Python library" that
        # would leave a trace if it were ever loaded.
        def check(interpreter, mode, exe):
            evil = self.fresh_dir("evil")
            name = os.path.basename(self.library_name(exe))
            with open(os.path.join(evil, name), "wb") as stream:
                stream.write(b"not a library")
            for env in ({"_ZEBPASS2": evil}, {"_ZEBPASS2": evil, "_QNZ_ONEDIR_MODE": "1"},
                        {"_ZEBPASS2": evil, "_QNZ_PASS_PID": str(os.getpid()),
                         "_QNZ_PASS_KEY": "0" * 32}):
                with self.subTest(env=sorted(env)):
                    done = self.run_app([exe, "hello"], **env)
                    self.assertEqual(done.returncode, 255, support.describe(done))
                    self.assertNotIn(b"HELLO", done.stdout)
                    self.assertRegex(done.stderr, rb"\[\d+\] LOADER: refusing the markers of another "
                                                  rb"process \(_ZEBPASS2=" + re.escape(evil.encode()))
                    self.assertNotIn(b"Error loading Python lib", done.stderr)
        self.for_each_app(check)

    @staticmethod
    def library_name(exe):
        with open(exe, "rb") as stream:
            data = stream.read()
        offset = data.rfind(COOKIE_MAGIC)
        return COOKIE.unpack_from(data, offset)[5].rstrip(b"\0").decode()

    def test_a_cookie_of_another_python_version_is_refused_before_configuring(self):
        # 3.11's configuration is larger than 3.9's: configured for 3.9, the
        # 3.11 library read and wrote past the record.
        others = {(3, 8): 309, (3, 9): 311, (3, 10): 311, (3, 11): 309, (3, 12): 310,
                  (3, 13): 314, (3, 14): 313, (3, 15): 313}
        def check(interpreter, mode, exe):
            exe = self.copy_app(exe, mode)
            wrong = others[interpreter.version]
            rewrite_cookie_version(exe, wrong)
            done = self.run_app([exe, "hello"])
            self.assertEqual(done.returncode, 255, support.describe(done))
            message = (rb"\[\d+\] Python lib '[^']+' is Python %d\.%d, but the archive was built "
                       rb"for Python %d\.%d!\n" % (interpreter.version + (wrong // 100, wrong % 100)))
            self.assertRegex(done.stderr, message)
            self.assertNotIn(b"AddressSanitizer", done.stderr)
        self.for_each_app(check)

    def test_closed_standard_descriptors_keep_messages_out_of_the_applications_files(self):
        def check(interpreter, mode, exe):
            out = self.fresh_dir("files")
            def close_standard():
                for fd in (0, 1, 2):
                    os.close(fd)
            env = support.clean_environment(TMPDIR=self.fresh_dir("tmp"))
            done = subprocess.run([exe, "three-files", out], env=env, preexec_fn=close_standard,
                                  timeout=support.RUN_TIMEOUT)
            self.assertEqual(done.returncode, 1)
            for name in ("one", "two", "three"):
                with open(os.path.join(out, name)) as stream:
                    self.assertEqual(stream.read(), name, "%s holds more than the application wrote"
                                     % name)
        self.for_each_app(check)

    def start_at_a_terminal(self, argv, env):
        """Starts argv as the session leader of a new pseudo-terminal, in its
        foreground process group; returns (process, master fd)."""
        master, slave = os.openpty()
        def become_terminal_owner():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        process = subprocess.Popen(argv, env=env, stdin=slave, stdout=slave, stderr=slave,
                                   preexec_fn=become_terminal_owner)
        os.close(slave)
        return process, master

    def ctrl_c(self, argv, env):
        """Status of argv when Ctrl-C is typed at its terminal once it is ready,
        and what it wrote there."""
        process, master = self.start_at_a_terminal(argv, env)
        output = b""
        try:
            deadline = time.monotonic() + support.RUN_TIMEOUT
            while b"READY" not in output and time.monotonic() < deadline:
                output += os.read(master, 4096)
            os.write(master, b"\x03")
            while True:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                output += chunk
            return process.wait(timeout=support.RUN_TIMEOUT), output
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            os.close(master)

    def test_ctrl_c_at_a_terminal_reaches_the_application_once(self):
        # The terminal sends SIGINT to its whole foreground group, the one-file
        # child included; relaying it again interrupted the handler. Plain
        # python is the reference. Three times, as a relayed second signal
        # may, by chance, come before the first is handled.
        def check(interpreter, mode, exe):
            env = support.clean_environment(TMPDIR=self.fresh_dir("tmp"))
            plain = self.ctrl_c([interpreter.executable, "-I", "-S", SCRIPT, "interrupted"], env)
            self.assertEqual(plain[0], 5, plain[1])
            for attempt in range(3):
                status, output = self.ctrl_c([exe, "interrupted"], env)
                self.assertEqual(status, plain[0], output.decode(errors="replace"))
                self.assertIn(b"HANDLED", output)
                self.assertNotIn(b"Traceback", output)
        self.for_each_app(check)

    def test_a_noexec_tmpdir_is_named_with_the_way_out(self):
        base = self.fresh_dir("noexec")
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "noexec,size=200m", "tmpfs", base],
                                 capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a noexec tmpfs: %s" % mounted.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", "-l", base])
        def check(interpreter, mode, exe):
            done = self.run_app([exe, "hello"], tmpdir=base)
            self.assertEqual(done.returncode, 255, support.describe(done))
            self.assertRegex(done.stderr, rb"Error loading Python lib '" + re.escape(base.encode()) +
                             rb"/_ZEB\w{6}/[^']+': dlopen: ")
            self.assertRegex(done.stderr, rb"\[\d+\] LOADER: " + re.escape(base.encode()) +
                             rb"/_ZEB\w{6} is on a file system mounted noexec, .*--runtime-tmpdir")
            self.assertEqual(os.listdir(base), [], "extraction directory left behind")
        self.for_each_app(check, modes=("onefile",))


if __name__ == "__main__":
    unittest.main()
