#!/usr/bin/env bash
# Makes the Debian roots whose interpreters the tests use beside the host's:
# build/roots/sid, a minimal Debian unstable with CPython 3.13, 3.14 and 3.15
# (each with its shared library, headers and test package) and what the
# packer and the tests need there (about 1.3 GB, a minute or two the first
# time). Made once: the file .complete in a root lists the packages it was
# made with, and a root without it (an interrupted make) is made again from
# nothing. Where a root cannot be made (no debootstrap, not root, no
# network), it says why and the tests that need it report themselves
# skipped.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
roots="${QUENZA_ROOTS_DIR:-$here/build/roots}"
packages=(
  python3.13 libpython3.13 python3.13-dev
  python3.14 libpython3.14 python3.14-dev
  python3.15 libpython3.15 python3.15-dev
  # CPython's own unit tests, which test_stdlib_suites runs frozen and not
  libpython3.13-testsuite libpython3.14-testsuite libpython3.15-testsuite
  # strip for the packer; locale data for the locale tests; Tcl/Tk, a font,
  # an X server and screenshots for the splash screen; a C compiler for the
  # test libraries some tests build
  binutils locales libtcl8.6 libtk8.6 fontconfig fonts-dejavu-core
  xvfb x11-utils imagemagick python3-tk gcc libc6-dev
  # Debian's libraries of the real applications run there (tests/apps)
  python3-numpy python3-pygments python3-jinja2 python3-markupsafe python3-yaml
  python3-requests python3-dateutil python3-tz python3-babel
)

# The host's own Debian mirror, as apt has it.
mirror() {
  local uri
  uri="$(sed -n 's/^URIs:[[:space:]]*//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n1)"
  [ -n "$uri" ] || uri="$(awk '$1 == "deb" { print $2; exit }' /etc/apt/sources.list 2>/dev/null)"
  echo "${uri:-http://deb.debian.org/debian}"
}

make_root() {
  local name="$1" suite="$2" root="$roots/$1"
  if [ "$(cat "$root/.complete" 2>/dev/null)" = "${packages[*]}" ]; then
    return 0
  fi
  if [ "$(id -u)" -ne 0 ] || ! command -v debootstrap >/dev/null; then
    echo "setup-roots: not making $root (it needs root and debootstrap): its tests are skipped"
    return 0
  fi
  echo "setup-roots: making $root (Debian $suite with ${packages[*]})"
  rm -rf "$root" "$root.partial"
  mkdir -p "$roots"
  local include
  include="$(IFS=,; echo "${packages[*]}")"
  if ! debootstrap --variant=minbase --include="$include" "$suite" "$root.partial" "$(mirror)" \
      > "$roots/$name.log" 2>&1; then
    echo "setup-roots: debootstrap failed (see $roots/$name.log): the tests in $name are skipped"
    rm -rf "$root.partial"
    return 0
  fi
  # The downloaded packages, and the static libraries the -dev packages
  # bring (only the headers are used), are not needed once installed.
  rm -f "$root.partial"/var/cache/apt/archives/*.deb
  rm -f "$root.partial"/usr/lib/python3.*/config-*/libpython3.*.a
  mv "$root.partial" "$root"
  echo "${packages[*]}" > "$root/.complete"
}

make_root sid sid
