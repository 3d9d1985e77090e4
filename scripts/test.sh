#!/usr/bin/env bash
# Builds everything and runs every test: the unit tests and the end-to-end
# tests on the release build (on the host's interpreters, and on Debian
# unstable's 3.13 to 3.15 in the root that setup-roots.sh makes), then the
# unit tests of the bootloader once more under AddressSanitizer and
# UndefinedBehaviorSanitizer, and last a short run of each fuzz target on its
# checked-in corpus (four at once). Whatever the tests leave in /tmp is
# listed at the end, and makes the run fail.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"

# The tests run with a /tmp of their own: a directory under build/ bound on
# /tmp in a private mount namespace, so that what is found there afterwards
# was left by them, not made meanwhile by other programs. Where the system
# refuses the namespace, /tmp is compared before and after instead.
if [ -z "${QUENZA_TEST_TMP:-}" ]; then
  "$root/scripts/setup.sh" --tests
  "$root/scripts/setup-roots.sh"
  scratch="$root/build/test-tmp"
  if [ "$(id -u)" -eq 0 ] && unshare --mount --propagation private true 2>/dev/null; then
    rm -rf "$scratch"
    mkdir -p "$scratch"
    chmod 1777 "$scratch"
    status=0
    # A checkout under /tmp (a clone in /tmp/x) stays where it is: it is
    # bound at its own place inside the new /tmp first.
    inside=""
    case "$root/" in /tmp/?*) inside="$scratch/${root#/tmp/}"; mkdir -p "$inside" ;; esac
    QUENZA_TEST_TMP="$scratch" unshare --mount --propagation private /bin/sh -c '
      if [ -n "$3" ]; then mount --bind "$4" "$3" || exit 1; fi
      mount --rbind "$1" /tmp && exec "$2"' sh "$scratch" "$0" "$inside" "$root" || status=$?
    # The checkout's place, empty again, and the directory of an X
    # server's sockets, which it leaves as on any machine.
    if [ -n "$inside" ]; then
      (cd "$scratch" && rmdir -p "${root#/tmp/}" 2>/dev/null) || true
    fi
    rmdir "$scratch/.X11-unix" 2>/dev/null || true
    # Each with a few of the files it holds: they tell which test left it.
    left="$(cd "$scratch" && find . -mindepth 1 -maxdepth 1 | sort | while read -r entry; do
      echo "  /tmp/${entry#./}  $(find "$entry" -mindepth 1 -type f 2>/dev/null | head -n 4 \
        | sed "s|^$entry/||" | tr '\n' ' ')"
    done)"
    rm -rf "$scratch"
    [ -z "$left" ] || { echo "test: the tests left these in /tmp:"; echo "$left"; status=1; }
  else
    before="$(ls -A /tmp | sort)"
    status=0
    QUENZA_TEST_TMP=/tmp "$0" || status=$?
    left="$(comm -13 <(echo "$before") <(ls -A /tmp | sort) | grep -vx '.X11-unix' | sed 's|^|  /tmp/|' || true)"
    [ -z "$left" ] || { echo "test: new in /tmp since the tests began (theirs, or made meanwhile by other programs):"; echo "$left"; }
  fi
  exit $status
fi

"$root/scripts/build.sh"

status=0
(cd "$root/build/release" && ctest --output-on-failure -j"$jobs" --timeout 900) || status=1

cmake -S "$root" -B "$root/build/sanitize" -DCMAKE_BUILD_TYPE=Debug -DQUENZA_SANITIZE=ON >/dev/null
cmake --build "$root/build/sanitize" -j"$jobs"
(cd "$root/build/sanitize" && ASAN_OPTIONS=detect_leaks=0 \
   ctest --output-on-failure -j"$jobs" --timeout 900 -L 'base|launcher|archive|python|splash' -LE e2e) || status=1

CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$root/build/fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUENZA_FUZZ=ON -DQUENZA_TESTS=OFF >/dev/null
cmake --build "$root/build/fuzz" -j"$jobs"
(cd "$root/build/fuzz" && ctest --output-on-failure -j4 -L fuzz) || status=1

exit $status
