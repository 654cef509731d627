#!/usr/bin/env bash
# The Wayland soak: a key-input worker started and left idle (default 10 minutes), then typing and
# expansions in foot and GTK 3 and GTK 4 text views (default 20 minutes); ends with every
# application alive and holding every byte typed, or fails. Builds qv_wayland_soak and quavel
# (Release, build/bench-wayland by default) first. Not part of scripts/test: it runs 30 minutes.
#   bench/wayland_soak.sh [IDLE_SECONDS] [BUSY_SECONDS] [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
idle=${1:-600}
busy=${2:-1200}
build=${3:-$root/build/bench-wayland}
for p in sway foot wtype swaymsg; do
  command -v "$p" >/dev/null || { echo "wayland_soak: $p is not installed (scripts/setup)" >&2; exit 1; }
done
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=ON >/dev/null
else
  cmake -B "$build" -DQV_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" --target qv_wayland_soak quavel_cli quavel_wayland >/dev/null
"$build/bench/qv_wayland_soak" "$build/cli/quavel" "$idle" "$busy"
