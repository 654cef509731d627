#!/usr/bin/env bash
# Typing rate and fidelity of the Wayland backend against wtype: builds qv_wayland_typing_bench
# if needed and runs it on a private headless sway, typing the 2,000-character
# mixed text into foot. Run as root, sway and foot run as the user "nobody".
#   bench/typing_wayland_vs_wtype.sh [BUILD_DIR]   (default: build/bench-wayland, configured Release)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench-wayland}
for p in sway foot wtype; do
  command -v "$p" >/dev/null || { echo "typing_wayland_vs_wtype: $p is not installed (scripts/setup)" >&2; exit 1; }
done
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=ON >/dev/null
else
  cmake -B "$build" -DQV_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" --target qv_wayland_typing_bench >/dev/null
echo "== mixed text (ASCII, accented Latin, Greek, Cyrillic, CJK, emoji, tabs, line feeds) =="
"$build/bench/qv_wayland_typing_bench" 2000
