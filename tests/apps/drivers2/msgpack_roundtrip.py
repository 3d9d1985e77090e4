# msgpack: the Cython extension, ext types, streaming unpacker.
import datetime

import msgpack

data = {"name": "quenza", "list": [1, 2.5, None, True], "bytes": b"\x00\x01"}
packed = msgpack.packb(data)
print(len(packed), msgpack.unpackb(packed) == data, msgpack.Packer.__module__)
ext = msgpack.packb(msgpack.ExtType(5, b"xyz"))
print(msgpack.unpackb(ext))
when = datetime.datetime(2024, 1, 2, tzinfo=datetime.timezone.utc)
print(msgpack.unpackb(msgpack.packb(when, datetime=True), timestamp=3))
unpacker = msgpack.Unpacker()
unpacker.feed(msgpack.packb(1) + msgpack.packb("two") + msgpack.packb([3]))
print(list(unpacker), msgpack.version)
