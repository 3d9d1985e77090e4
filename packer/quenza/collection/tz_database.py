"""The system's time zone database, shipped for the rules of the libraries
that read it (zoneinfo, Debian's pytz and dateutil): the files of the
database directory, without its posix/ and right/ variants (which
zoneinfo.available_timezones() leaves out too), as zoneinfo-db in the run
directory, and the run-time hook that points those libraries at it."""

import os

from quenza.collection import hooks

DEST = "zoneinfo-db"
LEFT_OUT = ("posix", "right")
# Debian's pytz and dateutil name this directory in their code.
SYSTEM = "/usr/share/zoneinfo"
RUNTIME_HOOK = os.path.join(hooks.OWN_RUNTIME_HOOKS_DIR, "tz_database.py")


def add(rules: hooks.Rules, directory: str = SYSTEM) -> None:
    """Ships the database ``directory`` (when it is one) and the hook."""
    if not os.path.isfile(os.path.join(directory, "UTC")):
        return
    for name in sorted(os.listdir(directory)):
        if name not in LEFT_OUT:
            rules.add_data(os.path.join(directory, name), DEST + "/" + name)
    rules.runtime_hook(RUNTIME_HOOK)
