# PyYAML's C loader and dumper (the _yaml extension imports yaml from C).
import yaml

DOC = """
name: quenza
items: [1, 2.5, true, null, "x"]
nested: {a: {b: [c, d]}}
when: 2024-01-02
"""
print(yaml.__with_libyaml__)
data = yaml.load(DOC, Loader=yaml.CSafeLoader)
print(sorted(data.items(), key=str))
print(yaml.dump(data, Dumper=yaml.CSafeDumper, sort_keys=True))
print(yaml.safe_dump_all([{"a": 1}, [1, 2]]))
