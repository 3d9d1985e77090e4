"""What a start says about itself: QUENZA_DEBUG=1 (or a build with --debug)
reports each step on standard error and nothing without it;
QUENZA_VERIFY=1 stops a damaged one-file executable before anything is
unpacked; a onedir executable copied out of its folder says what it needs;
a system older than the glibc floor the packer recorded is refused in one
line naming both versions."""

import os
import re
import shutil
import subprocess
import sys
import unittest

import e2e_support as support

sys.path.insert(0, os.path.join(support.SOURCE_DIR, "packer"))
from quenza.format import archive  # noqa: E402

SCRIPT = "import sys\nprint(open(sys._ZEBPASS + '/note.txt').read().strip())\n"


def interpreter():
    found = support.interpreters()
    return found[-1] if found else None


@unittest.skipIf(interpreter() is None, "no CPython 3.8-3.15 here")
class StartChecksTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = support.scratch_dir("quenza-start-")
        script = os.path.join(cls.work, "app.py")
        with open(script, "w") as f:
            f.write(SCRIPT)
        note = os.path.join(cls.work, "note.txt")
        with open(note, "w") as f:
            f.write("the note\n" * 50)
        python = interpreter().executable
        jobs = {
            mode: dict(script=script, distpath=os.path.join(cls.work, mode), python=python,
                       mode=mode.replace("-debug", ""),
                       extra_args=("--add-data", note + ":.") +
                       (("--debug",) if mode.endswith("-debug") else ()))
            for mode in ("onefile", "onedir", "onefile-debug")}
        cls.apps = support.build_many(jobs)

    @classmethod
    def tearDownClass(cls):
        support.remove_tree(cls.work)

    def app(self, key):
        built = self.apps[key]
        if isinstance(built, Exception):
            self.fail("build failed: %s" % built)
        return built

    def run_in(self, argv, tmpdir, **env):
        os.makedirs(tmpdir, exist_ok=True)
        return support.run_app(argv, env=support.clean_environment(TMPDIR=tmpdir, **env))

    def test_debug_reports_each_step_and_nothing_when_off(self):
        tmp = os.path.join(self.work, "tmp-debug")
        exe = self.app("onefile")
        quiet = self.run_in([exe], tmp)
        self.assertEqual((quiet.returncode, quiet.stderr), (0, b""))
        run = self.run_in([exe], tmp, QUENZA_DEBUG="1")
        self.assertEqual(run.stdout.split(b"\n")[0], b"the note", support.describe(run))
        text = run.stderr.decode()
        archive_step = (r"quenza: archive %s, for Python 3\.\d+ \(libpython3\.\d+\.so\.1\.0\)"
                        % re.escape(exe))
        parent_steps = [
            archive_step,
            r"quenza: one-file start: unpacking into %s/_ZEB\w{6}" % re.escape(tmp),
            r"quenza: unpacked libpython3\.\d+\.so\.1\.0 \(\d+ bytes\)",
            r"quenza: unpacked note\.txt \(450 bytes\)",
            r"quenza: started the child (\d+): " + re.escape(exe),
            r"quenza: the child \d+ exited with status 0",
            r"quenza: removed .*_ZEB\w{6}",
        ]
        child_steps = [
            archive_step,
            r"quenza: child of a one-file start: running from .*_ZEB\w{6}",
            r"quenza: loaded .*_ZEB\w{6}/libpython3\.\d+\.so\.1\.0",
            r"quenza: module search paths .*/base_library\.zip, .*/lib-dynload, ",
            r"quenza: interpreter options: isolated, no site, verbose 0",
            r"quenza: the application ended: result 0",
        ]
        # Each process reports its own steps in order; how the two processes'
        # lines interleave is up to the scheduler, except that the child's
        # last step comes before its parent sees it exit.
        parent = re.match(r"\[(\d+)\] ", text)
        self.assertIsNotNone(parent, text)
        started = re.search(r"(?m)^\[%s\] " % parent.group(1) + parent_steps[4], text)
        self.assertIsNotNone(started, text)
        for pid, steps in ((parent.group(1), parent_steps), (started.group(1), child_steps)):
            position = 0
            for step in steps:
                found = re.compile(r"(?m)^\[%s\] " % pid + step).search(text, position)
                self.assertIsNotNone(found, "%s\nnot after %d in\n%s" % (step, position, text))
                position = found.end()
        self.assertLess(text.index("quenza: the application ended"),
                        text.index("quenza: the child %s exited" % started.group(1)), text)
        self.assertEqual(os.listdir(tmp), [])
        onedir = self.run_in([self.app("onedir")], tmp, QUENZA_DEBUG="1")
        self.assertRegex(onedir.stderr.decode(),
                         r"quenza: onedir start: running from .*/app/_internal\n")
        self.assertRegex(onedir.stderr.decode(), r"quenza: loaded .*/app/_internal/libpython")

    def test_debug_build_reports_every_start(self):
        run = self.run_in([self.app("onefile-debug")], os.path.join(self.work, "tmp-d2"))
        self.assertEqual(run.returncode, 0, support.describe(run))
        self.assertIn(b"quenza: started the child", run.stderr)

    def test_verify_stops_a_damaged_executable_before_unpacking(self):
        exe = self.app("onefile")
        tmp = os.path.join(self.work, "tmp-verify")
        whole = self.run_in([exe], tmp, QUENZA_VERIFY="1")
        self.assertEqual((whole.returncode, whole.stderr), (0, b""), support.describe(whole))
        damaged = os.path.join(self.work, "damaged")
        shutil.copy(exe, damaged)
        info = archive.read_archive(damaged)
        note = [e for e in info.toc if e.name == "note.txt"][0]
        with open(damaged, "r+b") as f:
            f.seek(info.archive_start + note.data_offset + note.data_length // 2)
            byte = f.read(1)
            f.seek(-1, os.SEEK_CUR)
            f.write(bytes([byte[0] ^ 0x20]))
        run = self.run_in([damaged], tmp, QUENZA_VERIFY="1")
        self.assertEqual(run.returncode, 255, support.describe(run))
        # (a compressed entry may also fail to inflate first, and says so)
        self.assertRegex(run.stderr, rb"(?m)^\[\d+\] Damaged archive " +
                         re.escape(damaged.encode()) +
                         rb": entry note\.txt does not match the digest recorded when it was "
                         rb"built; get a fresh copy of the executable\n\Z")
        self.assertEqual(run.stdout, b"")
        self.assertEqual(os.listdir(tmp), [], "nothing unpacked")
        # quenza inspect --verify tells the same.
        done = subprocess.run(support.quenza_command() + ["inspect", "--verify", damaged],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 1)
        self.assertIn("damaged: note.txt", done.stdout)

    def test_onedir_executable_copied_out_of_its_folder(self):
        exe = self.app("onedir")
        alone = os.path.join(self.work, "alone")
        os.makedirs(alone, exist_ok=True)
        copy = os.path.join(alone, "app")
        shutil.copy(exe, copy)
        run = support.run_app([copy])
        self.assertEqual(run.returncode, 255)
        self.assertIn(("%s needs the files of its folder beside it, in %s/_internal: copy or move "
                       "the whole folder, not the executable alone (or build it with --onefile)\n"
                       % (copy, alone)).encode(), run.stderr)

    def test_glibc_floor_recorded_met_here_and_refused_when_newer(self):
        host = os.confstr("CS_GNU_LIBC_VERSION").split()[1]
        for mode in ("onefile", "onedir"):
            with self.subTest(mode=mode):
                exe = self.app(mode)
                recorded = recorded_glibc_floor(exe)
                self.assertRegex(recorded, r"^\d+\.\d+$")
                # Built here, the files need no newer glibc than this one.
                self.assertLessEqual(version_tuple(recorded), version_tuple(host))
                tmp = os.path.join(self.work, "tmp-floor-" + mode)
                runs = self.run_in([exe], tmp)
                self.assertEqual((runs.returncode, runs.stdout.split(b"\n")[0]), (0, b"the note"),
                                 support.describe(runs))
                target = os.path.join(self.work, "newer-floor-" + mode)
                os.makedirs(target)
                copy = support.copy_app(exe, mode, target)
                newer = "9." + "9" * (len(recorded) - 2)
                raise_glibc_floor(copy, recorded, newer)
                self.assertEqual(recorded_glibc_floor(copy), newer)
                # The digests cover entry data, not names: a verifying start
                # is refused by the floor alike.
                for env in ({}, {"QUENZA_VERIFY": "1"}):
                    run = self.run_in([copy], tmp, **env)
                    self.assertEqual(run.returncode, 255, support.describe(run))
                    self.assertRegex(run.stderr, rb"^\[\d+\] This application needs glibc " +
                                     re.escape(newer.encode()) + rb" or newer, but this system "
                                     rb"has glibc " + re.escape(host.encode()) + rb"\.\n\Z")
                    self.assertEqual(run.stdout, b"")
                    self.assertEqual(os.listdir(tmp), [], "nothing unpacked")


class BuiltOnANewerSystemTest(unittest.TestCase):
    """Packed in the Debian unstable root (whose glibc is newer), run here:
    one line names the glibc the packed files need and the one found, not
    the dynamic loader's "version GLIBC_2.XX not found"."""

    ROOT = os.path.join(support.SOURCE_DIR, "build", "roots", "sid")

    def test_the_start_names_both_glibc_versions(self):
        if not os.path.exists(os.path.join(self.ROOT, ".complete")):
            self.skipTest("no Debian unstable root at %s (scripts/setup-roots.sh makes it)"
                          % self.ROOT)
        work = support.scratch_dir("quenza-newer-glibc-")
        self.addCleanup(support.remove_tree, work)
        script = os.path.join(work, "app.py")
        with open(script, "w") as f:
            f.write("print('ran')\n")
        host = os.confstr("CS_GNU_LIBC_VERSION").split()[1]
        for mode in ("onefile", "onedir"):
            with self.subTest(mode=mode):
                dist = os.path.join(work, mode)
                done = subprocess.run(
                    [os.path.join(support.SOURCE_DIR, "tools", "in_root.sh"), self.ROOT,
                     "/usr/bin/python3.14", os.path.join(support.SOURCE_DIR, "quenza"), "build",
                     "--" + mode, "--python", "/usr/bin/python3.14", "--bootloader",
                     support.bootloader(), "--distpath", dist, script],
                    capture_output=True, text=True, timeout=support.BUILD_TIMEOUT)
                if done.returncode == 77:
                    self.skipTest(done.stdout.strip())
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                exe = os.path.join(dist, "app") if mode == "onefile" else \
                    os.path.join(dist, "app", "app")
                needed = recorded_glibc_floor(exe)
                if version_tuple(needed) <= version_tuple(host):
                    self.skipTest("the root's libraries need glibc %s, which this system "
                                  "(%s) has" % (needed, host))
                run = support.run_app([exe], env=support.clean_environment(TMPDIR=work))
                self.assertEqual(run.returncode, 255, support.describe(run))
                self.assertEqual(run.stdout, b"")
                self.assertRegex(run.stderr, rb"^\[\d+\] This application needs glibc " +
                                 re.escape(needed.encode()) + rb" or newer, but this system "
                                 rb"has glibc " + re.escape(host.encode()) + rb"\.\n\Z")


FLOOR_OPTION = "qnz-glibc-floor "


def version_tuple(text):
    return tuple(int(n) for n in text.split("."))


def recorded_glibc_floor(executable):
    found = [e.name[len(FLOOR_OPTION):] for e in archive.read_archive(executable).toc
             if e.type_code == "o" and e.name.startswith(FLOOR_OPTION)]
    assert len(found) == 1, found
    return found[0]


def raise_glibc_floor(executable, old, new):
    """Rewrites the floor option's name in the TOC in place; the new value is
    as long as the old one so that nothing else moves."""
    assert len(new) == len(old), (new, old)
    info = archive.read_archive(executable)
    start = info.archive_start + info.cookie.toc_offset
    with open(executable, "r+b") as f:
        f.seek(start)
        toc = f.read(info.cookie.toc_length)
        name = (FLOOR_OPTION + old + "\0").encode()
        at = toc.find(name)
        assert at >= 0 and toc.find(name, at + 1) < 0, "one floor option in the TOC"
        f.seek(start + at)
        f.write((FLOOR_OPTION + new + "\0").encode())


if __name__ == "__main__":
    unittest.main()
