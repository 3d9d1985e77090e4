#!/usr/bin/env bash
# Builds everything and runs every test: the unit tests and the end-to-end
# tests on the release build (on the host's interpreters, and on Debian
# unstable's 3.13 to 3.15 in the root that setup-roots.sh makes), then the
# unit tests of the bootloader once more under AddressSanitizer and
# UndefinedBehaviorSanitizer, and last a short run of each fuzz target on its
# checked-in corpus (all four at once).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"

"$root/scripts/setup.sh" --tests
"$root/scripts/setup-roots.sh"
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
