"""fontconfig reads its configuration when it is first used (Tk's Xft
font engine, through libXft): the file named by $FONTCONFIG_FILE, else
the default file compiled into the library (FcConfigFilename(NULL)
names it; /etc/fonts/fonts.conf in Debian), which lists the font
directories with <dir>. On a system without that file fontconfig reports
"Cannot load default config file" and finds no font, and Xft cannot
open any.

So one font is shipped, the file the build machine's fontconfig matches
for "sans-serif" (`fc-match -f '%{file}' sans-serif`), as
fontconfig/fonts/, with a fonts.conf written here whose <dir
prefix="relative"> names that directory relative to the configuration
file itself (the run directory is known only at run time). Its cache
goes to the user's cache directory (<cachedir prefix="xdg">, as in
Debian's own configuration): a configuration without any <cachedir>
makes fontconfig add /var/cache/fontconfig and that one by itself, and a
relative one is taken from the working directory. (A one-file
application's run directory changes with each start unless it unpacks
into the extraction cache, so each start on such a system leaves one
small cache file there.) A run-time hook names
the copy in $FONTCONFIG_FILE only where the system has no default file,
so that a normal system keeps its own configuration and fonts."""

import os
import shutil
import subprocess

from quenza import QuenzaError

# Where the run-time hook looks for the system's configuration.
SYSTEM_CONFIG = "/etc/fonts/fonts.conf"
DEFAULT_CONFIG = (
    "(lambda f: (setattr(f, 'restype', ctypes.c_char_p), "
    "setattr(f, 'argtypes', [ctypes.c_char_p]), "
    "[os.environ.pop(v, None) for v in ('FONTCONFIG_FILE', 'FONTCONFIG_PATH')], "
    "f(None).decode())[-1])(ctypes.CDLL(%r).FcConfigFilename)")
FONTS_CONF = """<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<!-- Written by quenza: the font carried with the application, for systems
     without a fontconfig configuration of their own. -->
<fontconfig>
  <dir prefix="relative">fonts</dir>
  <cachedir prefix="xdg">fontconfig</cachedir>
</fontconfig>
"""


def sans_serif_font():
    """The font file the build machine's fontconfig uses for sans-serif."""
    fc_match = shutil.which("fc-match")
    if fc_match is None:
        raise QuenzaError("fc-match (Debian's fontconfig) is not installed: "
                          "no font shipped for systems without fonts")
    try:
        done = subprocess.run([fc_match, "-f", "%{file}", "sans-serif"],
                              capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.SubprocessError) as e:
        raise QuenzaError("fc-match sans-serif failed: %s" % e)
    path = done.stdout.strip()
    if done.returncode != 0 or not os.path.isfile(path):
        raise QuenzaError("fc-match found no sans-serif font: no font shipped "
                          "for systems without fonts")
    return os.path.realpath(path)


def hook(rules):
    default = rules.evaluate(DEFAULT_CONFIG % rules.library, "ctypes", "os")
    if default != SYSTEM_CONFIG:
        raise QuenzaError("the carried fontconfig reads %s by default, not %s: "
                          "no font shipped" % (default, SYSTEM_CONFIG))
    font = sans_serif_font()
    rules.add_data(font, "fontconfig/fonts/" + os.path.basename(font))
    rules.add_text(FONTS_CONF, "fontconfig/fonts.conf")
    rules.runtime_hook("fontconfig_file.py")
