#!/usr/bin/env bash
# The main job from nothing: install what is missing, build the bootloader,
# pack the example application into one self-contained executable, run it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build/release" -j"$(nproc)" --target quenza-boot

python="${PYTHON:-python3}"
"$root/quenza" build --onefile --python "$python" --distpath "$root/dist" \
  --bootloader "$root/build/release/quenza-boot" "$root/examples/hello/hello.py"
echo "--- running $root/dist/hello"
"$root/dist/hello" "an argument" "ünïcödé"
