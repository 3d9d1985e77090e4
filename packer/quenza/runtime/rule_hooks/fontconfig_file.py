# Run-time hook: where the system has no fontconfig configuration, the
# carried fontconfig reads the one shipped with its font. A configuration
# the user names, or the system's, is left alone.
import os
import sys

if not (os.environ.get("FONTCONFIG_FILE") or os.environ.get("FONTCONFIG_PATH")
        or os.path.exists("/etc/fonts/fonts.conf")):
    os.environ["FONTCONFIG_FILE"] = os.path.join(
        sys._ZEBPASS, "fontconfig", "fonts.conf")
