#!/usr/bin/env bash
# Typing rate, latency and fidelity of the GNOME backend (private headless mutter, foot) or the KDE
# backend (private headless KWin, a GTK 4 text view), side by side with the X11 backend (private
# Xvfb, the recording client) on the same lengths of text: builds both benchmark programs if needed
# and runs them one after the other. The 20-character rows are the latency of an expansion (from
# the call to the last character's arrival).
#   bench/typing_desktop_vs_x11.sh gnome|kde [BUILD_DIR]   (default: build/bench-BACKEND, Release)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
backend=${1:-}
case "$backend" in
  gnome) needs="mutter foot dbus-daemon Xvfb"; title="GNOME (mutter remote desktop)" ;;
  kde) needs="kwin_wayland dbus-daemon Xvfb"; title="KDE (KWin fake input)" ;;
  *) echo "usage: bench/typing_desktop_vs_x11.sh gnome|kde [BUILD_DIR]" >&2; exit 2 ;;
esac
build=${2:-$root/build/bench-$backend}
for p in $needs; do
  command -v "$p" >/dev/null || { echo "typing_desktop_vs_x11: $p is not installed (scripts/setup)" >&2; exit 1; }
done
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=ON >/dev/null
else
  cmake -B "$build" -DQV_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" --target qv_desktop_typing_bench qv_typing_bench qv_x11_client >/dev/null
echo "== $title =="
"$build/bench/qv_desktop_typing_bench" "$backend"
for n in 20 200 2000; do
  echo
  echo "== X11, $n-character mixed text =="
  "$build/bench/qv_typing_bench" "$n"
done
echo
echo "== X11, 2000-character narrow text =="
"$build/bench/qv_typing_bench" 2000 --narrow
