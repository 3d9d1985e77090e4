# dateutil (its zoneinfo tarball is package data), pytz, babel's locale
# data, the standard library's zoneinfo.
import datetime
import zoneinfo

import babel.dates
import babel.numbers
import pytz
from dateutil import parser, rrule, tz
from dateutil.zoneinfo import get_zonefile_instance

when = parser.parse("2024-03-10T12:30:00")
print(when.isoformat(), tz.gettz("Europe/Berlin").utcoffset(when))
print([d.day for d in rrule.rrule(rrule.WEEKLY, count=3, dtstart=when)])
print(len(get_zonefile_instance().zones) > 100)
print(pytz.timezone("Asia/Tokyo").localize(when).isoformat())
print(babel.dates.format_date(datetime.date(2024, 3, 10), format="full", locale="de_DE"))
print(babel.numbers.format_currency(1234.5, "EUR", locale="fr_FR"))
print(datetime.datetime(2024, 7, 1, tzinfo=zoneinfo.ZoneInfo("America/New_York")).utcoffset())
