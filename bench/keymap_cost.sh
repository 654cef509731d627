#!/usr/bin/env bash
# What keymap changes cost the desktop: builds qv_keymap_cost_bench if needed and
# runs it on a private Xvfb with a window manager: the window manager's CPU time per keymap change
# while quavel types, and how long mousepad (GTK) and featherpad (Qt) take to hold a
# 5,000-character mixed text; each with the spare keycodes written in one XKB request and, side by
# side, with a core request per run of adjacent keycodes.
#   bench/keymap_cost.sh [BUILD_DIR] [RUNS] [--wm-only|--editors-only]
#                                          (default: build/bench-x11, configured Release; 3 runs)
# Needs Xvfb and xdotool (scripts/setup), a window manager (openbox, xfwm4 or metacity) and, for the
# editors, mousepad and featherpad; one that is missing is named and its part skipped:
#   apt-get install openbox featherpad
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench-x11}
runs=${2:-3}
part=${3:-}
command -v Xvfb >/dev/null || { echo "keymap_cost: Xvfb is not installed (scripts/setup)" >&2; exit 1; }
command -v xdotool >/dev/null || { echo "keymap_cost: xdotool is not installed (scripts/setup)" >&2; exit 1; }
if ! command -v openbox >/dev/null && ! command -v xfwm4 >/dev/null && ! command -v metacity >/dev/null; then
  echo "keymap_cost: skipped: no window manager installed (apt-get install openbox)" >&2
  exit 0
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=ON >/dev/null
else
  cmake -B "$build" -DQV_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" --target qv_keymap_cost_bench qv_x11_client >/dev/null
"$build/bench/qv_keymap_cost_bench" $part "$runs"
