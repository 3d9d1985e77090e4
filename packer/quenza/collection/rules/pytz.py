"""Upstream pytz carries its time zones in the package (pytz/zoneinfo,
shipped as package data). Debian's pytz reads the system's
/usr/share/zoneinfo instead, named in its code (tzdata.zi and zone1970.tab
at import, zone files through open_resource(), which also honours
$PYTZ_TZDATADIR), and takes all_timezones from zoneinfo. For it, the
system database is shipped (quenza.tz_database) and a run-time hook points
those paths at the copy where the system has none."""

import os

from quenza.collection import tz_database


def hook(rules):
    package = rules.package_dir("pytz")
    if not (package and os.path.isdir(os.path.join(package, "zoneinfo"))):
        tz_database.add(rules)
