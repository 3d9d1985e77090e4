# Standard-library features that frozen applications are known to break:
# zoneinfo (sysconfig's computed import), the CJK codecs, metadata and
# entry points, sqlite3, ssl, decimal, lzma/bz2, unittest at module level.
import bz2
import datetime
import decimal
import hashlib
import importlib.metadata
import lzma
import sqlite3
import ssl
import sysconfig
import unittest
import xml.etree.ElementTree as ET
import zoneinfo

print(datetime.datetime(2024, 1, 1, tzinfo=zoneinfo.ZoneInfo("Europe/Paris")).utcoffset())
print(sorted(zoneinfo.available_timezones())[:2])
print(bool(sysconfig.get_config_vars().get("SOABI")))
for codec in ("shift_jis", "euc_jp", "gb2312", "big5", "euc_kr", "iso2022_jp"):
    print(codec, "日本".encode(codec, errors="replace").hex())
print("ok".encode("idna"), "é".encode("punycode"))
print(importlib.metadata.version("Pygments"))
scripts = importlib.metadata.entry_points(group="console_scripts")
print(sorted(e.value for e in scripts if e.name == "pygmentize"))
db = sqlite3.connect(":memory:")
db.execute("create table t (x)")
db.executemany("insert into t values (?)", [(1,), (2,)])
print(db.execute("select sum(x) from t").fetchone())
print(ssl.OPENSSL_VERSION.split()[0], hashlib.sha256(b"x").hexdigest()[:8])
print(decimal.Decimal("1.1") + decimal.Decimal("2.2"))
print(len(lzma.compress(b"a" * 100)) > 0, bz2.decompress(bz2.compress(b"bz")))
print(ET.tostring(ET.fromstring("<a><b/></a>")))
print(unittest.TestCase.__name__)
