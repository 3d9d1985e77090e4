#!/usr/bin/env bash
# fresh-check.sh [--keep] [--only run-example|test] [--reuse-roots DIR]
#
# Runs the README's two commands (and, between them, its installing
# commands, with only what the first installed) on a fresh Debian 12: a
# minimal bookworm root made with debootstrap (with only git,
# ca-certificates and sudo added, as a new machine has them), a clean clone
# of this checkout's HEAD in it,
# and each command in a clean environment inside a private mount namespace
# of its own (/proc, /sys, /dev with /dev/pts and a fresh /dev/shm, a tmpfs
# /tmp). Prints each command's exit status and wall time, keeps the logs in
# build/fresh/, and removes the root again (--keep leaves it).
#
# What makes a second run faster leaves the root just as fresh: the
# debootstrap tarball of the base system and apt's downloaded packages are
# kept under build/fresh-cache/ (the latter bind-mounted as the root's
# /var/cache/apt/archives, so nothing of it stays in the root).
# --reuse-roots DIR bind-mounts a prepared directory of test roots (the one
# setup-roots.sh makes, e.g. build/roots) read-only in place of the clone's
# build/roots, so the test command does not make its Debian unstable root
# anew: faster, but no longer a check of that step.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
keep=0 only="" reuse=""
while [ $# -gt 0 ]; do
  case "$1" in
    --keep) keep=1 ;;
    --only) only="$2"; shift ;;
    --reuse-roots) reuse="$(cd "$2" && pwd)"; shift ;;
    *) echo "usage: $0 [--keep] [--only run-example|test] [--reuse-roots DIR]" >&2; exit 2 ;;
  esac
  shift
done
if [ "$(id -u)" -ne 0 ] || ! command -v debootstrap >/dev/null; then
  echo "fresh-check: needs root and debootstrap" >&2
  exit 1
fi

work="$here/build/fresh"
cache="$here/build/fresh-cache"
root="$work/root"
# Where the clone lies in the root: a path of its own, not the host's, under
# a directory that every Debian root has (see --reuse-roots).
clone=/srv/quenza
include=git,ca-certificates,sudo
tarball="$cache/bookworm-minbase-$(echo "$include" | tr , -).tgz"
mkdir -p "$work" "$cache/archives/partial"

# The host's own Debian mirror, as setup-roots.sh finds it.
mirror="$(sed -n 's/^URIs:[[:space:]]*//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n1)"
[ -n "$mirror" ] || mirror="$(awk '$1 == "deb" { print $2; exit }' /etc/apt/sources.list 2>/dev/null)"
mirror="${mirror:-http://deb.debian.org/debian}"

if [ -e "$root" ]; then
  echo "fresh-check: removing the root a previous run kept ($root)"
  rm -rf --one-file-system "$root"
fi
cleanup() {
  if [ "$keep" -eq 0 ]; then
    rm -rf --one-file-system "$root"
  else
    echo "fresh-check: the root is kept at $root"
  fi
}
trap cleanup EXIT

if [ ! -f "$tarball" ]; then
  echo "fresh-check: downloading the base system into $tarball"
  rm -rf "$work/tarball.partial"
  debootstrap --variant=minbase --include="$include" --make-tarball="$tarball.partial" \
    bookworm "$work/tarball.partial" "$mirror" > "$work/debootstrap.log" 2>&1 \
    || { echo "fresh-check: debootstrap failed (see $work/debootstrap.log)" >&2; exit 1; }
  rm -rf "$work/tarball.partial"
  mv "$tarball.partial" "$tarball"
fi
echo "fresh-check: making a fresh Debian 12 root in $root"
start=$(date +%s)
debootstrap --variant=minbase --include="$include" --unpack-tarball="$tarball" \
  bookworm "$root" "$mirror" > "$work/debootstrap.log" 2>&1 \
  || { echo "fresh-check: debootstrap failed (see $work/debootstrap.log)" >&2; exit 1; }
# The packages the tarball brought are not part of a machine that is set up.
rm -f "$root"/var/cache/apt/archives/*.deb
cp /etc/resolv.conf "$root/etc/resolv.conf"
git clone -q --no-local "$here" "$root$clone"
commit="$(git -C "$root$clone" rev-parse --short HEAD)"
echo "fresh-check: root made in $(( $(date +%s) - start )) s, $(du -sm --one-file-system "$root" | cut -f1) MB," \
  "with a clone of $commit at $clone"

# run NAME COMMAND: runs COMMAND in the clone inside the root, in a private
# mount namespace and a clean environment; its output goes to build/fresh/NAME.log.
run() {
  local name="$1" command="$2" log="$work/$1.log" t0 t1 status
  echo "fresh-check: $name: $command (output in $log)"
  t0=$(date +%s.%N)
  set +e
  unshare --mount --propagation private /bin/sh -euc '
root="$1" clone="$2" cache="$3" reuse="$4" command="$5"
# The root a mount point of its own, as / is on a real machine (the test
# command makes mount namespaces inside it).
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --rbind /dev "$root/dev"
mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
mount --bind "$cache/archives" "$root/var/cache/apt/archives"
if [ -n "$reuse" ]; then
  roots="$root$clone/build/roots"
  mkdir -p "$roots"
  mount --bind "$reuse" "$roots"
  mount -o remount,bind,ro "$roots"
  # tools/in_root.sh binds the clone at its own path in each root: a tmpfs
  # gives it a place there without writing to the roots.
  for r in "$roots"/*/; do
    [ -f "$r.complete" ] || continue
    mount -t tmpfs -o mode=0755 tmpfs "$r${clone%/*}"
    mkdir "$r$clone"
  done
fi
exec chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  HOME=/root TERM="${TERM:-dumb}" LANG=C.UTF-8 \
  /bin/sh -c "cd \"\$0\" && $command" "$clone"
' sh "$root" "$clone" "$cache" "$reuse" "$command" > "$log" 2>&1 < /dev/null
  status=$?
  set -e
  t1=$(date +%s.%N)
  results+=("$(printf '%-12s exit %3d  %6.0f s' "$name" "$status" "$(awk "BEGIN { print $t1 - $t0 }")")")
  [ "$status" -eq 0 ] || { overall=1; tail -n 40 "$log"; }
  return 0
}

results=() overall=0
installed() {
  chroot "$root" dpkg-query -W -f='${Installed-Size}\n' | awk '{ s += $1 } END { print int(s / 1024) }'
}
before_root=$(installed)
[ "$only" = test ] || run run-example ./scripts/run-example.sh
after_example=$(installed)
# The README's installing commands, still with only what the main job
# installed: the package is built and installed with apt, and runs.
[ "$only" = test ] || run install "cmake -S . -B build/release && cmake --build build/release -j \
  && (cd build/release && cpack -G DEB) && apt-get install -y ./build/release/quenza_*.deb \
  && cd / && quenza --version"
[ "$only" = run-example ] || run test ./scripts/test.sh
after_test=$(installed)
echo "fresh-check: results on a fresh Debian 12 ($commit):"
printf '  %s\n' "${results[@]}"
echo "  installed packages: $before_root MB at first; the main job added $((after_example - before_root)) MB," \
  "the test command $((after_test - after_example)) MB more"
exit $overall
