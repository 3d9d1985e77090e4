#!/bin/sh
# Builds and runs the unpacking benchmark. Its working files go to /dev/shm
# (a tmpfs) by default, so that the figures compare CPU cost of the unpackers
# and not the disk; pass another directory as the first argument to measure a
# real file system; further arguments go to unpack_bench (--mib, --small-mib,
# --repeat). Everything it writes is removed afterwards.
set -eu
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${QUENZA_BENCH_BUILD_DIR:-$source_dir/build/bench}
work_base=${1:-/dev/shm}

if ! command -v unzip >/dev/null 2>&1; then
    apt-get install -y unzip >/dev/null
fi
cmake -S "$source_dir" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DQUENZA_BENCH=ON -DQUENZA_TESTS=OFF >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target unpack_bench >/dev/null
echo "nproc: $(nproc)"
if [ $# -gt 0 ]; then shift; fi
exec "$build_dir/bench/unpack_bench" --dir "$work_base" "$@"
