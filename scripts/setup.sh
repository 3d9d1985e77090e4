#!/usr/bin/env bash
# setup.sh [--tests]: installs the Debian packages that building the
# bootloader and packing need (what ./scripts/run-example.sh and the README's
# installing commands use), and with --tests also those that the tests need
# (what ./scripts/test.sh uses), when they are missing. Safe to run again: it
# does nothing once all are present.
set -euo pipefail

# tests/packer/test_setup.py checks that every library and tool the packer
# and the tests look for comes from one of these packages (or from one they
# depend on), and that packing needs nothing from the second list. Debian's
# python3 does not pull in its shared library: the separate package
# libpython3.11 holds it, and packing needs it.
packages=(
  build-essential cmake binutils python3 libpython3.11
  zlib1g-dev libdeflate-dev
  # cpack -G DEB (dpkg-shlibdeps looks at the bootloader with it)
  file
)
test_packages=(
  libgtest-dev googletest libbenchmark-dev
  libtcl8.6 libtk8.6
  # fc-match and the sans-serif font the packer ships for Tk's Xft
  fontconfig fonts-dejavu-core
  xvfb x11-utils imagemagick
  unzip
  # libFuzzer and the sanitizer runtimes for the fuzz targets (fuzz/)
  clang-14 libclang-rt-14-dev
  # the headers the interpreter configuration's layout is checked against
  python3.11-dev
  # Debian's Python and the real applications the packer is tested on
  python3.11
  python3-pygments python3-docutils python3-jinja2 python3-markupsafe
  python3-yaml python3-numpy python3-scipy python3-matplotlib python3-lxml
  python3-requests python3-urllib3 python3-chardet python3-charset-normalizer
  python3-idna python3-certifi python3-dateutil python3-tz python3-babel
  python3-six python3-attr python3-click python3-toml python3-tomli
  python3-packaging python3-simplejson python3-cryptography python3-nacl
  python3-pil python3-tk python3-zope.interface python3-ruamel.yaml
  python3-markdown python3-pyflakes pyflakes3 flake8 yamllint httpie
  # the second table of real applications, tests/apps/cases2.py
  python3-pyqt5 python3-pyside2.qtwidgets python3-gi gir1.2-gtk-3.0
  python3-pandas python3-sympy python3-networkx python3-sklearn
  python3-flask python3-bottle python3-tornado python3-aiohttp python3-twisted
  python3-gevent python3-cffi python3-psutil python3-msgpack python3-lz4
  python3-zstandard python3-brotli python3-ujson python3-regex
  python3-pydantic python3-setuptools python3-pluggy python3-stevedore
  python3-sqlalchemy python3-alembic python3-jsonschema python3-mako
  python3-sphinx python3-openpyxl python3-paramiko python3-coverage
  python3-pytest black isort pylint
  # packing projects installed with pip into a virtual environment
  python3-pip python3-venv python3-wheel
  # the packer's lint and type check, the C++ format check (tests/CMakeLists.txt)
  mypy clang-format-14
  # the Debian unstable root of the newest interpreters (setup-roots.sh)
  debootstrap
  # bench/size_table.py measures other commits in worktrees of the checkout
  git
)

wanted=("${packages[@]}")
case "${1:-}" in
  --tests) wanted+=("${test_packages[@]}") ;;
  "") ;;
  *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
esac

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
