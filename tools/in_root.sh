#!/bin/sh
# in_root.sh ROOT COMMAND [ARG...]: runs COMMAND inside the Debian root ROOT
# (scripts/setup-roots.sh makes it) as if the host's files were there. The
# run gets a private mount namespace, so every mount vanishes with it: /proc,
# the host's /dev with a fresh /dev/shm, the host's /tmp and this checkout
# (with its build directory), each at its own path; then chroot, in the
# caller's working directory. The process keeps its pid through each step
# (unshare without a fork, then exec), so signals reach COMMAND itself.
# Exits 77, CTest's skip, with the reason when the root is missing or the
# system refuses the namespace.
set -eu
root="$1"
shift
checkout="$(cd "$(dirname "$0")/.." && pwd)"
if [ ! -f "$root/.complete" ]; then
  echo "skipped: no Debian root at $root (scripts/setup-roots.sh makes it)"
  exit 77
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: entering $root needs root"
  exit 77
fi
if ! unshare --mount --propagation private true 2>/dev/null; then
  echo "skipped: this system refuses a private mount namespace (unshare --mount)"
  exit 77
fi
exec unshare --mount --propagation private /bin/sh -euc '
root="$1" checkout="$2" cwd="$3"
shift 3
# The root a mount point of its own, as / is on a real machine (unshare
# inside it refuses to change the propagation of a / that is not); with
# what is mounted inside it (scripts/fresh-check.sh --reuse-roots puts a
# tmpfs there).
mount --rbind "$root" "$root"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
mount --rbind /tmp "$root/tmp"
mkdir -p "$root$checkout"
mount --rbind "$checkout" "$root$checkout"
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH
exec chroot "$root" /bin/sh -c "cd \"\$0\" && exec \"\$@\"" "$cwd" "$@"
' sh "$root" "$checkout" "$PWD" "$@"
