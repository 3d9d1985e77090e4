# Run-time hook: OpenSSL loads its provider modules from the copies carried
# with its libcrypto, which must match that library.
import os
import sys

os.environ["OPENSSL_MODULES"] = os.path.join(sys._ZEBPASS, "ossl-modules")
