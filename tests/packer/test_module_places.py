"""The packer finds an application's modules where ``python SCRIPT`` finds
them: in a virtual environment (with and without the system's
site-packages), through editable installs of both kinds setuptools makes
(a .pth file adding a path, and a finder module that a .pth file imports),
and in the user's site-packages. Each case installs a small project of
tests/packer/projects offline with Debian's pip, then packs and runs an
application that imports it; its output is the unpacked run's."""

import glob
import os
import sys
import unittest

import debian_pip
from packer_support import QUENZA, ScratchTestCase, real_bootloader, run

# (label, venv options or None for Debian's python3 itself, pip install
# options, project, the kind of editable install it must give, what the
# application imports beyond the project)
CASES = (
    ("venv", (), (), "src_layout", None, ()),
    ("venv with the system's site-packages", ("--system-site-packages",), (),
     "src_layout", None, ("wheel",)),
    ("editable, a .pth file adding a path", (), ("-e",), "src_layout",
     "path", ()),
    ("editable, a finder module", (), ("-e",), "flat_layout", "finder", ()),
    ("user site-packages", None, ("--user", "--break-system-packages"),
     "flat_layout", None, ()),
    ("user site-packages, editable finder module", None,
     ("--user", "--break-system-packages", "-e"), "flat_layout", "finder",
     ()),
)

APPLICATION = {
    "src_layout": "import srcplaced\nprint(srcplaced.word())\n",
    "flat_layout": "import flatplaced, flatsolo\n"
                   "print(flatplaced.word(), flatsolo.NAME)\n",
}

REASON = debian_pip.missing()
BOOTLOADER = real_bootloader()


@unittest.skipIf(REASON, REASON)
@unittest.skipUnless(BOOTLOADER, "no built bootloader")
class ModulePlacesTest(ScratchTestCase):
    def test_packed_application_finds_what_python_finds(self):
        for label, venv, options, project, kind, imports in CASES:
            with self.subTest(label):
                self.check_case(label.replace(" ", "_").replace(",", ""),
                                venv, options, project, kind, imports)

    def check_case(self, name, venv, options, project, kind, imports):
        top = self.path(name)
        home = os.path.join(top, "home")
        os.makedirs(home)
        env = debian_pip.environment(home)
        if venv is None:
            python = debian_pip.PYTHON  # sees Debian's wheel
            build_env = env
        else:
            python = debian_pip.make_venv(os.path.join(top, "env"), *venv)
            build_env = dict(env, PYTHONPATH=debian_pip.wheel_only_path(
                os.path.join(top, "wheel-only")))
        source = debian_pip.copy_project(project, top)
        debian_pip.pip_install(python, list(options) + [source], build_env)
        if kind is not None:
            self.assertEqual(self.editable_kind(python, env, venv is None),
                             kind)
        script = self.write(name + "/app/app.py", "".join(
            "import %s\nprint(%s.__name__)\n" % (m, m) for m in imports)
            + APPLICATION[project])
        unpacked = run([python, script], env=env)
        self.assertEqual(unpacked.returncode, 0, unpacked.stderr)
        done = run([sys.executable, QUENZA, "build", "-q", "--python", python,
                    "--bootloader", BOOTLOADER, "--distpath",
                    os.path.join(top, "dist"), script], env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        packed = run([os.path.join(top, "dist", "app")], env=env)
        self.assertEqual((packed.returncode, packed.stdout),
                         (0, unpacked.stdout), packed.stderr)

    def editable_kind(self, python, env, user):
        """What the editable install left in site-packages: "finder" for
        setuptools' finder module, "path" for a .pth file naming a
        directory."""
        site = debian_pip.site_packages(python, env, user)
        if glob.glob(os.path.join(site, "__editable___*_finder.py")):
            return "finder"
        for pth in glob.glob(os.path.join(site, "__editable__.*.pth")):
            with open(pth) as f:
                if os.path.isdir(f.readline().strip()):
                    return "path"
        return "none in %s: %s" % (site, sorted(os.listdir(site)))


if __name__ == "__main__":
    unittest.main()
