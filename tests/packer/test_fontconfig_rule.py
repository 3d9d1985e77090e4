"""The rules of libfontconfig.so.1: the font and the configuration they
ship must make the system's own fontconfig resolve "sans-serif" to the
shipped copy once laid out as a run directory, and the run-time hook must
point at that configuration only where the system has none."""

import os
import shutil
import subprocess
import sys
import unittest

from packer_support import PACKER_DIR, ScratchTestCase
from quenza.collection import hooks

LIBFONTCONFIG = "/usr/lib/x86_64-linux-gnu/libfontconfig.so.1"
RULES = os.path.join(hooks.OWN_RULES_DIR, "libfontconfig.so.1.py")
RUNTIME_HOOK = os.path.join(hooks.OWN_RUNTIME_HOOKS_DIR,
                            "fontconfig_file.py")
SYSTEM_CONFIG_DIR = "/etc/fonts"


def run_hook(run_dir, env, hide_system_config=False):
    """FONTCONFIG_FILE as the run-time hook leaves it, run with
    sys._ZEBPASS = ``run_dir``; optionally with /etc/fonts empty (a
    private mount namespace)."""
    code = ("import os, sys; sys._ZEBPASS = %r; exec(open(%r).read()); "
            "print(os.environ.get('FONTCONFIG_FILE'))" % (run_dir, RUNTIME_HOOK))
    argv = [sys.executable, "-I", "-c", code]
    if hide_system_config:
        argv = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                "mount -t tmpfs -o ro none %s && exec \"$@\"" % SYSTEM_CONFIG_DIR,
                "hide"] + argv
    done = subprocess.run(argv, env=env, stdout=subprocess.PIPE,
                          universal_newlines=True, timeout=60, check=True)
    return done.stdout.strip()


@unittest.skipUnless(os.path.exists(LIBFONTCONFIG) and shutil.which("fc-match"),
                     "Debian's libfontconfig1 and fontconfig are needed "
                     "(scripts/setup.sh installs them)")
class FontconfigRule(ScratchTestCase):
    def apply_rules(self):
        wanted = hooks.Wanted()
        rules = hooks.Rules("libfontconfig.so.1", wanted, [PACKER_DIR],
                            lambda package: None)
        rules.library = LIBFONTCONFIG
        book = hooks.RulesBook()
        self.assertTrue(book.apply("libfontconfig.so.1", rules))
        self.assertEqual(book.warnings, [])
        return wanted

    def lay_out(self, wanted):
        """The run directory the packed application would have."""
        run_dir = self.path("run")
        for source, dest in wanted.data:
            os.makedirs(os.path.dirname(os.path.join(run_dir, dest)), exist_ok=True)
            shutil.copy(source, os.path.join(run_dir, dest))
        for dest, data in wanted.written:
            with open(os.path.join(run_dir, dest), "wb") as f:
                f.write(data)
        return run_dir

    def test_shipped_configuration_resolves_sans_serif_to_the_shipped_font(self):
        wanted = self.apply_rules()
        self.assertEqual(len(wanted.data), 1, wanted.data)
        font, dest = wanted.data[0]
        system_font = subprocess.run(["fc-match", "-f", "%{file}", "sans-serif"],
                                     stdout=subprocess.PIPE,
                                     universal_newlines=True).stdout
        self.assertEqual(font, os.path.realpath(system_font))
        self.assertLess(os.path.getsize(font), 2e6)
        self.assertEqual([d for d, _ in wanted.written], ["fontconfig/fonts.conf"])
        self.assertEqual(wanted.runtime_hooks, [RUNTIME_HOOK])
        run_dir = self.lay_out(wanted)
        # Read from elsewhere, so that the <dir> is relative to the file and
        # not to the working directory; the cache goes to a home of its own.
        env = dict(os.environ, FONTCONFIG_FILE=os.path.join(
            run_dir, "fontconfig", "fonts.conf"), HOME=self.path("home"))
        env.pop("XDG_CACHE_HOME", None)
        done = subprocess.run(["fc-match", "-f", "%{file}", "sans-serif"],
                              env=env, cwd="/", stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True)
        self.assertEqual((done.stdout, done.stderr),
                         (os.path.join(run_dir, dest), ""))

    def test_run_time_hook_names_the_copy_only_where_the_system_has_none(self):
        run_dir = self.path("run")
        shipped = os.path.join(run_dir, "fontconfig", "fonts.conf")
        if not os.path.exists(os.path.join(SYSTEM_CONFIG_DIR, "fonts.conf")):
            self.skipTest("this system has no /etc/fonts/fonts.conf")
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("FONTCONFIG_")}
        # Where root can hide /etc/fonts, the user's settings are checked
        # without the system's configuration too.
        cases = [
            ("the system's configuration", env, False, "None"),
            ("the user's file", dict(env, FONTCONFIG_FILE="/u/f.conf"), True,
             "/u/f.conf"),
            ("the user's directory", dict(env, FONTCONFIG_PATH="/u"), True, "None"),
        ]
        if os.geteuid() == 0 and shutil.which("unshare"):
            cases.append(("no configuration", env, True, shipped))
        for what, environment, hide, expected in cases:
            with self.subTest(what):
                self.assertEqual(run_hook(run_dir, environment,
                                          hide and os.geteuid() == 0), expected)


if __name__ == "__main__":
    unittest.main()
