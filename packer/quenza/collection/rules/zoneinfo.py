"""zoneinfo reads time zones from the directories of zoneinfo.TZPATH (from
$PYTHONTZPATH, else sysconfig's TZPATH), then from the tzdata package if
installed. The first database found there at build time is shipped
(quenza.tz_database), and a run-time hook appends the copy to TZPATH once
zoneinfo is imported, so that the system's database, where there is one,
still comes first."""

from quenza.collection import tz_database

FIND = ("[p for p in zoneinfo.TZPATH "
        "if os.path.isfile(os.path.join(p, 'UTC'))][:1]")


def hook(rules):
    found = rules.evaluate(FIND, "zoneinfo", "os")
    if found:
        tz_database.add(rules, found[0])
