"""dateutil.tz.gettz() looks for zone files in the directories of
dateutil.tz.TZPATHS (/usr/share/zoneinfo first), then in the
dateutil-zoneinfo.tar.gz that upstream ships in dateutil/zoneinfo
(package data). Debian's dateutil leaves the tarball out; for it, the
system database is shipped (quenza.tz_database) and a run-time hook
points TZPATHS at the copy where the system has none."""

import os

from quenza.collection import tz_database

TARBALL = os.path.join("zoneinfo", "dateutil-zoneinfo.tar.gz")


def hook(rules):
    package = rules.package_dir("dateutil")
    if not (package and os.path.isfile(os.path.join(package, TARBALL))):
        tz_database.add(rules)
