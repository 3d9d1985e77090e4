"""Where a one-file application unpacks, and that it leaves nothing behind.

Real applications packed with every CPython on the machine: a relative TMPDIR
gives an absolute sys._ZEBPASS that survives os.chdir; a base that another
user could change is refused (checked with a real other user, uid 65534,
through setpriv); a full disk, a parent killed outright and a tree deeper than
a thousand levels leave nothing once the next start has run.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

import e2e_support as support

sys.path.insert(0, os.path.join(support.SOURCE_DIR, "packer"))
from quenza.format import archive  # noqa: E402

SCRIPT = r'''
import os, sys
mode = sys.argv[1] if len(sys.argv) > 1 else ""
print("zebpass=" + sys._ZEBPASS, flush=True)
if mode == "chdir":
    os.chdir("/")
    import _csv, json  # an extension module and a package, found after the move
    print("imported", flush=True)
elif mode == "wait":
    print("pid=%d" % os.getpid(), flush=True)
    import time
    time.sleep(120)
elif mode == "stale":
    base = os.path.dirname(sys._ZEBPASS)
    print("stale=%d" % sum(n.startswith("_ZEBold") for n in os.listdir(base)), flush=True)
elif mode == "deep":
    fd = os.open(sys._ZEBPASS, os.O_RDONLY)
    for level in range(1200):
        os.mkdir("d", dir_fd=fd)
        inner = os.open("d", os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = inner
    os.close(fd)
    print("deep", flush=True)
'''

NOBODY = 65534
APPS = {}
WORK = None


def setUpModule():
    global WORK
    WORK = support.scratch_dir("quenza-disk-")
    os.chmod(WORK, 0o755)  # the other user must reach the applications
    script = os.path.join(WORK, "diskapp.py")
    with open(script, "w") as f:
        f.write(SCRIPT)
    jobs = {}
    for interpreter in support.interpreters():
        for mode in ("onefile", "onedir"):
            jobs[(interpreter.label, mode)] = dict(
                script=script, distpath=os.path.join(WORK, "dist-%s-%s" % (interpreter.label, mode)),
                python=interpreter.executable, mode=mode)
        jobs[(interpreter.label, "onefile-z6")] = dict(
            script=script, distpath=os.path.join(WORK, "dist-%s-z6" % interpreter.label),
            python=interpreter.executable, mode="onefile", extra_args=["--compress", "6"])
    APPS.update(support.build_many(jobs))
    for key, path in APPS.items():
        if not isinstance(path, Exception):
            for root, dirs, files in os.walk(os.path.dirname(path)):
                os.chmod(root, 0o755)


def tearDownModule():
    support.remove_tree(WORK)


def run(exe, *args, tmpdir=None, cwd=None, user=None, timeout=support.RUN_TIMEOUT):
    env = support.clean_environment(TMPDIR=tmpdir, TEMP=None, TMP=None)
    argv = [exe] + list(args)
    if user is not None:
        argv = ["setpriv", "--reuid", str(user), "--regid", str(user), "--clear-groups"] + argv
    return support.run_app(argv, env=env, cwd=cwd, timeout=timeout)


def printed(done, name):
    for line in done.stdout.decode(errors="replace").splitlines():
        if line.startswith(name + "="):
            return line[len(name) + 1:]
    return None


def fresh(name, mode=0o700, owner=None):
    path = os.path.join(WORK, name)
    shutil.rmtree(path, ignore_errors=True)
    os.mkdir(path)
    os.chmod(path, mode)
    if owner is not None:
        os.chown(path, owner, owner)
    return path


def wait_until(condition, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def process_gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


class DiskTestCase(unittest.TestCase):
    def apps(self, mode):
        """(label, executable) of every interpreter's build in mode."""
        return [(label, exe) for (label, app_mode), exe in sorted(APPS.items()) if app_mode == mode]

    def each_app(self, mode, check):
        for label, exe in self.apps(mode):
            with self.subTest(python=label, mode=mode):
                if isinstance(exe, Exception):
                    self.fail(str(exe))
                check(exe)

    def newest(self, mode="onefile"):
        found = [exe for (label, m), exe in sorted(APPS.items()) if m == mode]
        if not found:
            self.skipTest("no CPython 3.8-3.15 here")
        if isinstance(found[-1], Exception):
            self.fail(str(found[-1]))
        return found[-1]


class WhereItUnpacks(DiskTestCase):
    def test_relative_tmpdir_gives_an_absolute_directory(self):
        def check(exe):
            work = fresh("rel-work")
            os.mkdir(os.path.join(work, "tmp"), 0o700)
            done = run(exe, "chdir", tmpdir="tmp", cwd=work)
            self.assertEqual(done.returncode, 0, support.describe(done))
            zebpass = printed(done, "zebpass")
            self.assertTrue(zebpass.startswith(os.path.join(os.path.realpath(work), "tmp", "_ZEB")),
                            zebpass)
            self.assertIn(b"imported", done.stdout)
            self.assertEqual(os.listdir(os.path.join(work, "tmp")), [])

        self.each_app("onefile", check)
    def test_base_another_user_could_change_is_refused(self):
        # Owned by the other user; or root's but writable by all without the
        # sticky bit. TMPDIR is then passed over for /tmp with a warning; as
        # the only candidate (--runtime-tmpdir) it fails the start.
        exe = self.newest()
        cases = [
            ("owned by uid 65534", dict(mode=0o755, owner=NOBODY), "is owned by another user"),
            ("writable by all, not sticky", dict(mode=0o777), "is writable by other users and not sticky"),
        ]
        for what, made, cause in cases:
            with self.subTest(what):
                base = fresh("base", **made)
                done = run(exe, tmpdir=base)
                self.assertEqual(done.returncode, 0, support.describe(done))
                self.assertIn(("WARNING: temporary directory not made under %s: %s"
                               % (base, cause)).encode(), done.stderr)
                self.assertTrue(printed(done, "zebpass").startswith("/tmp/_ZEB"))
                self.assertEqual(os.listdir(base), [])

    def test_other_user_is_refused_a_base_root_could_not_keep(self):
        # As uid 65534 itself: a base of root's that everybody may write to,
        # and one that root owns privately (usable by no one else anyway).
        exe = self.newest()
        probe = run("/bin/true", user=NOBODY)
        if probe.returncode != 0:
            self.skipTest("setpriv cannot become uid 65534 here: %s" % probe.stderr.decode())
        base = fresh("open-base", mode=0o777)
        done = run(exe, tmpdir=base, user=NOBODY)
        self.assertEqual(done.returncode, 0, support.describe(done))
        self.assertIn(b"is writable by other users and not sticky", done.stderr)
        self.assertEqual(os.listdir(base), [])
        own = fresh("own-base", mode=0o700, owner=NOBODY)
        done = run(exe, tmpdir=own, user=NOBODY)
        self.assertEqual(done.returncode, 0, support.describe(done))
        self.assertEqual(done.stderr, b"")
        self.assertTrue(printed(done, "zebpass").startswith(own + "/_ZEB"))
        self.assertEqual(os.listdir(own), [])

    def test_onedir_needs_no_temporary_directory(self):
        def check(exe):
            base = fresh("base", mode=0o777)
            done = run(exe, tmpdir=base)
            self.assertEqual(done.returncode, 0, support.describe(done))
            self.assertEqual(done.stderr, b"")


        self.each_app("onedir", check)
class Compressed(DiskTestCase):
    def test_compressed_app_runs_on_one_core_and_on_all(self):
        # --compress 6 cuts libpython into chunks that the workers inflate at
        # once; on one core the main thread inflates them in turn.
        def check(exe):
            info = archive.read_archive(exe)
            chunked = archive.recorded_chunks(info)
            self.assertIn("libpython", " ".join(info.toc[i].name for i in chunked))
            for cores in ("0", "0-%d" % (os.cpu_count() - 1)):
                with self.subTest(cores=cores):
                    base = fresh("z6-base")
                    env = support.clean_environment(TMPDIR=base, TEMP=None, TMP=None)
                    done = support.run_app(["taskset", "-c", cores, exe, "chdir"], env=env)
                    self.assertEqual(done.returncode, 0, support.describe(done))
                    self.assertIn(b"imported", done.stdout)
                    self.assertEqual(os.listdir(base), [])

        self.each_app("onefile-z6", check)


class NothingLeftBehind(DiskTestCase):
    def test_full_disk_fails_the_start_and_leaves_nothing(self):
        exe = self.newest()
        base = fresh("full")
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0700", "tmpfs", base]).returncode:
            self.skipTest("cannot mount a tmpfs here")
        try:
            for attempt in ("first", "second"):
                with self.subTest(attempt):
                    done = run(exe, tmpdir=base)
                    self.assertEqual(done.returncode, 255, support.describe(done))
                    self.assertIn(b"No space left on device", done.stderr)
                    self.assertEqual(os.listdir(base), [])
        finally:
            subprocess.run(["umount", "-l", base])

    def test_killed_parent_takes_its_child_along_and_the_next_start_cleans_up(self):
        def check(exe):
            base = fresh("kill-base")
            env = support.clean_environment(TMPDIR=base, TEMP=None, TMP=None)
            parent = support.start_app([exe, "wait"], env=env)
            try:
                child = None
                for line in parent.stdout:
                    if line.startswith(b"pid="):
                        child = int(line[4:])
                        break
                # (Its standard error is read only once it has ended.)
                self.assertIsNotNone(child, "the application never printed its pid")
                self.assertEqual(len(os.listdir(base)), 1)
                os.kill(parent.pid, signal.SIGKILL)
                parent.wait(timeout=30)
                self.assertTrue(wait_until(lambda: process_gone(child)), "the child outlived its parent")
                self.assertEqual(len(os.listdir(base)), 1, "the killed run's directory is left")
                done = run(exe, tmpdir=base)
                self.assertEqual(done.returncode, 0, support.describe(done))
                self.assertEqual(os.listdir(base), [], "the next start removed it")
            finally:
                parent.kill()
                parent.wait()
                parent.stdout.close()
                parent.stderr.close()

        self.each_app("onefile", check)
    def test_a_crowded_base_is_swept_after_the_application_started(self):
        # More stale directories than one sweep examines (256) among many
        # other entries: the application sees them still there when it
        # starts, since the parent sweeps only once its child runs, and the
        # sweeps of the next starts remove every one of them.
        exe = self.newest()
        base = fresh("crowded")
        for number in range(20000):
            open(os.path.join(base, "crowd-%d" % number), "w").close()
        stale = ["_ZEBold%03d" % number for number in range(296)]
        for name in stale:
            os.mkdir(os.path.join(base, name), 0o700)
            open(os.path.join(base, name, ".lock"), "w").close()
            open(os.path.join(base, name, "payload"), "w").close()
        removed = 0
        seen_at_start = []
        for attempt in range(3):
            env = support.clean_environment(TMPDIR=base, TEMP=None, TMP=None, QUENZA_DEBUG="1")
            done = support.run_app([exe, "stale"], env=env)
            self.assertEqual(done.returncode, 0, support.describe(done))
            seen_at_start.append(int(printed(done, "stale")))
            removed += sum(int(n) for n in re.findall(
                rb"removed (\d+) stale extraction directories", done.stderr))
        self.assertGreaterEqual(seen_at_start[0], 296 - 256, seen_at_start)
        self.assertEqual(seen_at_start[-1], 0, seen_at_start)
        self.assertEqual(removed, 296)
        self.assertEqual(sorted(n for n in os.listdir(base) if not n.startswith("crowd-")), [])
        self.assertEqual(len(os.listdir(base)), 20000)
        shutil.rmtree(base)

    def test_tree_deeper_than_a_thousand_levels_is_removed(self):
        def check(exe):
            base = fresh("deep-base")
            done = run(exe, "deep", tmpdir=base)
            self.assertEqual(done.returncode, 0, support.describe(done))
            self.assertIn(b"deep", done.stdout)
            self.assertEqual(os.listdir(base), [])


        self.each_app("onefile", check)
if __name__ == "__main__":
    unittest.main()
