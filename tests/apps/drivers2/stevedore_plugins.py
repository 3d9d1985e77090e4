# stevedore: plugins named only in entry point metadata, loaded by name.
from stevedore import driver, extension

data = {"a": "A", "b": "B"}
manager = extension.ExtensionManager(
    "stevedore.example.formatter", invoke_on_load=True, invoke_args=(12,))
print(sorted(manager.names()))
for name in sorted(manager.names()):
    print(name, "".join(manager[name].obj.format(data)).strip().replace("\n", "|"))
simple = driver.DriverManager("stevedore.example.formatter", "simple",
                              invoke_on_load=True, invoke_args=(5,))
print(type(simple.driver).__module__)
