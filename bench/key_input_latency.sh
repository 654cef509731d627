#!/usr/bin/env bash
# Latency of expansion as the user types: builds qv_key_input_bench if needed and runs it on a
# private Xvfb: the trigger's last key to the last character of a 100-character expansion, beside
# quavel typing the same text on its own, and the same expansion pasted with nothing on the
# clipboard, with xclip owning it, and with quavel owning it (median, p90, max of ROUNDS).
#   bench/key_input_latency.sh [BUILD_DIR] [ROUNDS]   (default: build/bench-x11, 50 rounds)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench-x11}
rounds=${2:-50}
for prog in Xvfb xclip; do
  command -v "$prog" >/dev/null || { echo "key_input_latency: $prog is not installed (scripts/setup)" >&2; exit 1; }
done
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=ON >/dev/null
else
  cmake -B "$build" -DQV_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" --target qv_key_input_bench qv_x11_client >/dev/null
"$build/bench/qv_key_input_bench" "$rounds"
