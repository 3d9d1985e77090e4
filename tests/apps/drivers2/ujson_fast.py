# ujson: the C encoder and decoder against the standard json.
import json

import ujson

data = {"a": [1, 2, 3], "b": {"c": "d\u00e9"}, "e": 1.5, "f": None}
text = ujson.dumps(data, sort_keys=True, ensure_ascii=False)
print(text, ujson.loads(text) == data, json.loads(text) == data)
print(ujson.dumps([1e300, -0.0, 2 ** 62], indent=0), ujson.__version__.split(".")[0])
