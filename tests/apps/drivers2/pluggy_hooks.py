# pluggy: hooks declared and implemented, ordering, results, and
# plugins found through entry points.
import pluggy

hookspec = pluggy.HookspecMarker("demo")
hookimpl = pluggy.HookimplMarker("demo")


class Spec:
    @hookspec
    def greet(self, name):
        """Return a greeting."""


class Formal:
    @hookimpl(tryfirst=True)
    def greet(self, name):
        return "Good day, " + name


class Casual:
    @hookimpl
    def greet(self, name):
        return "Hi " + name


manager = pluggy.PluginManager("demo")
manager.add_hookspecs(Spec)
manager.register(Casual())
manager.register(Formal())
print(manager.hook.greet(name="Ann"))
print(manager.load_setuptools_entrypoints("pytest11") >= 0, pluggy.__version__)
print([type(p).__name__ for p in manager.get_plugins()].count("Formal"))
