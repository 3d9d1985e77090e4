# Mako: templates compiled to Python modules, inheritance through a lookup
# on a directory, filters, and an error rendered by mako.exceptions.
import os
import tempfile

from mako import exceptions
from mako.lookup import TemplateLookup
from mako.template import Template

with tempfile.TemporaryDirectory() as top:
    with open(os.path.join(top, "base.html"), "w") as f:
        f.write("<html>${self.body()}</html>")
    with open(os.path.join(top, "page.html"), "w") as f:
        f.write('<%inherit file="base.html"/>\n% for i in items:\n<li>${i | h}</li>\n% endfor\n')
    lookup = TemplateLookup(directories=[top], module_directory=os.path.join(top, "cache"))
    print(lookup.get_template("page.html").render(items=["a", "<b>"]).replace("\n", ""))
    print(sorted(n for n in os.listdir(os.path.join(top, "cache")) if n.endswith(".py")))
print(Template("${x * 2}").render(x=21))
try:
    Template("${missing}", strict_undefined=True).render()
except NameError:
    print("NameError", "missing" in exceptions.text_error_template().render())
