"""A small application to package: a package with a submodule reached
through a relative import, and C extension modules (math, _json)."""

import json
import math
import sys

from greeting import greet


def main():
    print(greet("world"))
    print("sqrt(2) = %.6f" % math.sqrt(2))
    print("json:", json.dumps({"frozen": getattr(sys, "frozen", False),
                               "argv": sys.argv[1:]}, sort_keys=True))
    print("python %d.%d" % sys.version_info[:2])
    return 0


if __name__ == "__main__":
    sys.exit(main())
