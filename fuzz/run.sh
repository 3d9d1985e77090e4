#!/usr/bin/env bash
# Runs one fuzz target for SECONDS on its checked-in corpus:
#     fuzz/run.sh TARGET SECONDS [BUILD_DIR]
# TARGET is archive_reader, chunk_index, entry_extraction, runtime_options or
# splash_resource; BUILD_DIR (default build/fuzz) is configured with
# -DQUENZA_FUZZ=ON. New inputs go to BUILD_DIR/fuzz-work/TARGET/corpus, never
# into the checked-in corpus; a crash is saved as
# BUILD_DIR/fuzz-work/TARGET/crash-* and makes this script fail. Extra
# arguments after BUILD_DIR go to libFuzzer (-jobs=N, -max_len=N, ...).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
target="${1:?target}"
seconds="${2:?seconds}"
build="${3:-$here/../build/fuzz}"
shift $(( $# < 3 ? $# : 3 ))

binary="$build/fuzz/${target}_fuzz"
[ -x "$binary" ] || { echo "run.sh: $binary not built (cmake -DQUENZA_FUZZ=ON)" >&2; exit 2; }
dict="$here/$target.dict"
[ -f "$dict" ] || dict="$here/archive.dict"
work="$build/fuzz-work/$target"
mkdir -p "$work/corpus" "$work/scratch"

# stderr of the target (the bootloader's messages) is closed; libFuzzer keeps
# its own. The extraction target unpacks under its own scratch directory.
QUENZA_FUZZ_SCRATCH="$work/scratch" exec "$binary" \
  -max_total_time="$seconds" -print_final_stats=1 -close_fd_mask=2 \
  -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=20 \
  -dict="$dict" -artifact_prefix="$work/" "$@" \
  "$work/corpus" "$here/corpus/$target"
