#!/usr/bin/env bash
# Typing against pasting into xterm by text length, on a private Xvfb: the figures the paste
# threshold of auto insertion is chosen from. Builds qv_paste_bench if needed.
#   bench/paste_vs_type.sh [BUILD_DIR]   (default: build/bench-x11, configured Release)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench-x11}
for prog in Xvfb xterm xclip; do
  command -v "$prog" >/dev/null || { echo "paste_vs_type: $prog is not installed (scripts/setup)" >&2; exit 1; }
done
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=ON >/dev/null
else
  cmake -B "$build" -DQV_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" --target qv_paste_bench qv_x11_client >/dev/null
"$build/bench/qv_paste_bench"
