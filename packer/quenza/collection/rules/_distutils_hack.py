"""setuptools' _distutils_hack installs a meta path finder that serves
`distutils` from setuptools' own copy, `setuptools/_distutils` (the
default, SETUPTOOLS_USE_DISTUTILS=local), and imports `distutils.core`
through it at once. The code says `import distutils.X`, which the module
graph finds in the standard library; at run time each `distutils.X` is
loaded from `setuptools/_distutils/X.py`, so the copy's modules are taken."""


def hook(rules):
    rules.collect_submodules("setuptools._distutils")
