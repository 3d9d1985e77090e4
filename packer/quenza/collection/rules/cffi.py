"""cffi imports distutils and setuptools only to compile C code
(ffi.compile, ffi.verify, its setuptools extension), which a packed
application does not do: it loads modules compiled before, or opens
libraries in ABI mode. An application that compiles at run time imports
setuptools itself."""


def hook(rules):
    rules.optional_imports("cffi", "setuptools", "distutils")
