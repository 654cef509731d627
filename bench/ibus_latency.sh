#!/usr/bin/env bash
# Latency of quavel's input method engine under a private headless gnome-shell (a plain key
# through it and without it, the trigger's last key to a 100-character expansion in foot), then
# the X11 key input benchmark's figure for the same expansion, one after the other: builds both
# programs if needed (Release).
#   bench/ibus_latency.sh [BUILD_DIR] [ROUNDS]   (default: build/bench-ibus, 30 rounds)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench-ibus}
rounds=${2:-30}
for p in gnome-shell foot dbus-daemon Xvfb xclip; do
  command -v "$p" >/dev/null || { echo "ibus_latency: $p is not installed (scripts/setup)" >&2; exit 1; }
done
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=ON >/dev/null
else
  cmake -B "$build" -DQV_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" --target qv_ibus_latency_bench qv_key_input_bench qv_x11_client >/dev/null
echo "== GNOME, quavel's input method engine =="
"$build/bench/qv_ibus_latency_bench" "$rounds"
echo
echo "== X11, the worker following the keys =="
"$build/bench/qv_key_input_bench" "$rounds"
