# setuptools itself: pkg_resources over the installed distributions, the
# distutils it provides, and setup() answering --name --version.
import pkg_resources
import setuptools
from distutils.version import LooseVersion

jinja = pkg_resources.get_distribution("Jinja2")
print(jinja.project_name, jinja.version == __import__("jinja2").__version__)
print(pkg_resources.parse_version("1.10") > pkg_resources.parse_version("1.9"), LooseVersion("2.1") < "2.10")
print(sorted(e.name for e in pkg_resources.iter_entry_points("distutils.commands"))[:4])
print(len(pkg_resources.resource_string("setuptools", "script.tmpl")) > 0)
setuptools.setup(name="demo-app", version="1.2.3", py_modules=[],
                 script_args=["--name", "--version"])
