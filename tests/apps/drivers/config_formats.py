# toml, tomli, packaging's versions and markers, simplejson's C speedups.
import packaging.markers
import packaging.specifiers
import packaging.version
import simplejson
import toml
import tomli

DOC = 'title = "x"\n[owner]\nname = "Tom"\nnums = [1, 2, 3]\n'
print(toml.loads(DOC), tomli.loads(DOC) == toml.loads(DOC))
print(toml.dumps({"a": {"b": 1}}))
print(packaging.version.Version("1.2.3rc1") < packaging.version.Version("1.2.3"))
print(list(packaging.specifiers.SpecifierSet(">=1.0,<2").filter(["0.9", "1.5", "2.1"])))
print(packaging.markers.Marker("python_version >= '3'").evaluate())
print(simplejson.dumps({"b": [1.5, None], "a": "é"}, sort_keys=True),
      simplejson._speedups is not None)
print(simplejson.loads('{"x": 1.10}', use_decimal=True))
