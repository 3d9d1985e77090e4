"""certifi.where() names the CA bundle that requests and urllib3 verify
servers with: cacert.pem inside the package upstream (shipped with the
package's data), but the system's bundle in Debian's build
(/etc/ssl/certs/ca-certificates.crt). A bundle outside the package is
shipped beside it under its own name, and a run-time hook makes where()
name that copy on a system that lacks the file. Where the system has it,
where() keeps naming it: the system keeps its trust store up to date."""

import os


def hook(rules):
    where = rules.evaluate("os.path.abspath(certifi.where())", "certifi", "os")
    package = rules.package_dir("certifi")
    if package and os.path.commonpath([where, os.path.abspath(package)]) == \
            os.path.abspath(package):
        return
    if not os.path.isfile(where):
        return
    rules.add_data(where, "certifi/" + os.path.basename(where))
    rules.runtime_hook("certifi_where.py")
