#!/usr/bin/env bash
# Typing rate and fidelity of the X11 backend against xdotool: builds qv_typing_bench if needed
# and runs it on a private Xvfb, once with the 2,000-character mixed text and once with a narrow
# text whose missing characters all fit the spare keycodes at once.
#   bench/typing_vs_xdotool.sh [BUILD_DIR]   (default: build/bench-x11, configured Release)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench-x11}
command -v Xvfb >/dev/null || { echo "typing_vs_xdotool: Xvfb is not installed (scripts/setup)" >&2; exit 1; }
command -v xdotool >/dev/null || { echo "typing_vs_xdotool: xdotool is not installed (scripts/setup)" >&2; exit 1; }
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=ON >/dev/null
else
  cmake -B "$build" -DQV_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" --target qv_typing_bench qv_x11_client >/dev/null
bench="$build/bench/qv_typing_bench"
echo "== mixed text (ASCII, accented Latin, Greek, Cyrillic, CJK, emoji, tabs, line feeds) =="
"$bench" 2000
echo
echo "== narrow text (ASCII and accented Latin) =="
"$bench" 2000 --narrow
