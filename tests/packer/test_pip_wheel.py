"""`pip wheel .` of a checkout, with Debian's pip, setuptools and wheel and
no index: the wheel carries the packer and the bootloader that CMake built,
is tagged for that bootloader's glibc floor, and installed into a new
virtual environment gives a `quenza` command and `python -m quenza` that
pack with the environment's own interpreter. The wheel is built once, from
a copy of the checkout (pip builds in the source tree)."""

import os
import platform
import re
import shutil
import tempfile
import unittest
import zipfile

import debian_pip
from packer_support import SOURCE_DIR, run
from quenza import __version__

REASON = debian_pip.missing() or (
    "" if shutil.which("cmake") else "no cmake to build the bootloader")
# Not the checkout's builds, nor what pip and setuptools leave behind.
IGNORED = shutil.ignore_patterns(".git", "build", "dist", "__pycache__",
                                 "*.egg-info")
# The version references of a dynamic symbol table: GLIBC_2.34 and the like.
GLIBC_VERSION = re.compile(rb"GLIBC_(\d+)\.(\d+)(?:\.\d+)?\x00")


def setUpModule():
    global SCRATCH, WHEEL
    if REASON:
        return
    SCRATCH = tempfile.mkdtemp(prefix="quenza-pip-wheel-test-")
    unittest.addModuleCleanup(shutil.rmtree, SCRATCH, True)
    source = os.path.join(SCRATCH, "source")
    shutil.copytree(SOURCE_DIR, source, symlinks=True, ignore=IGNORED)
    out = os.path.join(SCRATCH, "wheels")
    env = debian_pip.environment(
        os.path.join(SCRATCH, "home"),
        CMAKE_BUILD_PARALLEL_LEVEL=str(min(6, os.cpu_count() or 1)))
    done = run([debian_pip.PYTHON, "-m", "pip", "wheel", "--no-cache-dir",
                "--no-index", "--no-build-isolation", "--no-deps", "-w", out,
                source], env=env)
    if done.returncode != 0:
        raise AssertionError("pip wheel failed:\n" + done.stdout + done.stderr)
    wheels = os.listdir(out)
    if len(wheels) != 1:
        raise AssertionError("pip wheel made %s" % wheels)
    WHEEL = os.path.join(out, wheels[0])


def newest_glibc(data):
    """The newest GLIBC_ version that the bytes of an ELF file name."""
    return max((int(a), int(b)) for a, b in GLIBC_VERSION.findall(data))


@unittest.skipIf(REASON, REASON)
class WheelTest(unittest.TestCase):
    def test_wheel_holds_the_packer_and_a_bootloader_it_is_tagged_for(self):
        with zipfile.ZipFile(WHEEL) as wheel:
            names = set(wheel.namelist())
            boot = wheel.getinfo("quenza/quenza-boot")
            data = wheel.read(boot)
            info = dict(line.split(": ", 1) for line in wheel.read(
                "quenza-%s.dist-info/WHEEL" % __version__).decode()
                .splitlines() if ": " in line)
            entry_points = wheel.read("quenza-%s.dist-info/entry_points.txt"
                                      % __version__).decode()
        floor = newest_glibc(data)
        tag = "py3-none-manylinux_%d_%d_%s" % (floor + (platform.machine(),))
        self.assertEqual(os.path.basename(WHEEL),
                         "quenza-%s-%s.whl" % (__version__, tag))
        self.assertEqual((info["Tag"], info["Root-Is-Purelib"]),
                         (tag, "false"))
        self.assertEqual(data[:4], b"\x7fELF")
        self.assertTrue(boot.external_attr >> 16 & 0o100, "not executable")
        self.assertIn("quenza = quenza.command.launch:console_main",
                      entry_points)
        # Every file of the packer, the rules and run-time files read by
        # path included, and nothing of it outside the package.
        packer = os.path.join(SOURCE_DIR, "packer")
        wanted = {os.path.relpath(os.path.join(d, f), packer)
                  for d, dirs, files in os.walk(os.path.join(packer, "quenza"))
                  for f in files if f.endswith(".py")}
        self.assertEqual(wanted - names, set())
        self.assertEqual([n for n in names if not n.startswith(
            ("quenza/", "quenza-%s.dist-info/" % __version__))], [])
        self.assertEqual([n for n in names if "__pycache__" in n], [])

    def test_installed_command_packs_with_the_environments_python(self):
        top = tempfile.mkdtemp(dir=SCRATCH)
        env = debian_pip.environment(os.path.join(top, "home"))
        python = debian_pip.make_venv(os.path.join(top, "env"))
        debian_pip.pip_install(python, [WHEEL], env)
        # A project only this environment has: packed with any other
        # interpreter, or without its site-packages, the import fails.
        debian_pip.pip_install(
            python, [debian_pip.copy_project("src_layout", top)],
            dict(env, PYTHONPATH=debian_pip.wheel_only_path(
                os.path.join(top, "wheel-only"))))
        app = os.path.join(top, "app")
        os.mkdir(app)
        with open(os.path.join(app, "hello.py"), "w") as f:
            f.write("import srcplaced\nprint('hello', srcplaced.word())\n")
        unpacked = run([python, "hello.py"], cwd=app, env=env)
        self.assertEqual(unpacked.returncode, 0, unpacked.stderr)
        # Debian's python3 first on PATH, which lacks the project.
        env["PATH"] = "/usr/bin:/bin"
        bin_dir = os.path.dirname(python)
        for name, command in (
                ("script", [os.path.join(bin_dir, "quenza")]),
                ("module", [python, "-m", "quenza"])):
            with self.subTest(name):
                done = run(command + ["build", "-q", "--name", name,
                                      "hello.py"], cwd=app, env=env)
                self.assertEqual((done.returncode, done.stdout),
                                 (0, "dist/%s\n" % name), done.stderr)
                packed = run([os.path.join(app, "dist", name)])
                self.assertEqual((packed.returncode, packed.stdout),
                                 (0, unpacked.stdout), packed.stderr)
                version = run(command + ["--version"], env=env)
                self.assertEqual(version.stdout, "quenza %s\n" % __version__)
        # Another interpreter runs the packer from the installed package,
        # whose rooms (quenza/base, ...) are no modules of the application.
        with open(os.path.join(app, "other.py"), "w") as f:
            f.write("try:\n    import base\nexcept ImportError:\n"
                    "    base = None\nprint('other', base)\n")
        done = run([os.path.join(bin_dir, "quenza"), "build", "-q",
                    "--python", debian_pip.PYTHON, "other.py"],
                   cwd=app, env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        packed = run([os.path.join(app, "dist", "other")])
        self.assertEqual((packed.returncode, packed.stdout),
                         (0, "other None\n"), packed.stderr)


if __name__ == "__main__":
    unittest.main()
