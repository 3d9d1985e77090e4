# Namespace packages: zope.interface (with C optimisations) and
# ruamel.yaml.
import io

from zope.interface import Interface, implementer
from zope.interface.verify import verifyObject
import ruamel.yaml


class IGreeter(Interface):
    def greet(name):
        """Greets."""


@implementer(IGreeter)
class Greeter:
    def greet(self, name):
        return "hi " + name


print(verifyObject(IGreeter, Greeter()), IGreeter.providedBy(Greeter()))
yaml = ruamel.yaml.YAML()
data = yaml.load("# comment\na: 1  # keep\nb: [x, y]\n")
data["c"] = 3
out = io.StringIO()
yaml.dump(data, out)
print(out.getvalue())
