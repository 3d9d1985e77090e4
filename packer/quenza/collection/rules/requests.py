"""requests imports urllib3.contrib.pyopenssl (pyOpenSSL and
cryptography) only where the ssl module lacks SNI (`if not
getattr(ssl, "HAS_SNI", False)`), which no supported Python's ssl does;
an application that wants pyOpenSSL imports urllib3.contrib.pyopenssl
itself and calls inject_into_urllib3()."""


def hook(rules):
    rules.optional_imports("requests", "urllib3.contrib.pyopenssl",
                           "cryptography", "OpenSSL")
