"""OpenSSL 3 loads its provider modules (legacy.so, fips.so) with dlopen
from the modules directory: $OPENSSL_MODULES, else the directory compiled
into libcrypto, which OpenSSL_version(OPENSSL_MODULES_DIR) reports as
'MODULESDIR: "..."'. The environment variable is read each time a provider
is loaded, not when libcrypto is, so a run-time hook can still set it after
_ssl or _hashlib have loaded the library. The modules of the carried
libcrypto are shipped as ossl-modules/ and named there; cryptography, for
one, loads the legacy provider as soon as it is imported.

Engines (ENGINESDIR) are loaded only when a configuration or the
application asks for one by name, and OpenSSL's configuration file
(OPENSSLDIR/openssl.cnf) is the system's policy and may be absent: neither
is shipped."""

import glob
import os

OPENSSL_MODULES_DIR = 8
MODULES_DIR = ("(lambda f: (setattr(f, 'restype', ctypes.c_char_p), "
               "setattr(f, 'argtypes', [ctypes.c_int]), "
               "f(%d).decode())[-1])(ctypes.CDLL(%%r).OpenSSL_version)"
               % OPENSSL_MODULES_DIR)


def hook(rules):
    text = rules.evaluate(MODULES_DIR % rules.library, "ctypes")
    directory = text.partition('"')[2].rpartition('"')[0]
    modules = sorted(glob.glob(os.path.join(directory, "*.so")))
    for path in modules:
        rules.add_binary(path, "ossl-modules/" + os.path.basename(path))
    if modules:
        rules.runtime_hook("openssl_modules.py")
