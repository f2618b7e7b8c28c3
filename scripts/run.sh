#!/usr/bin/env bash
# Builds the launcher and starts it: the window when a display exists, browser mode otherwise.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/release"
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVINE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target tarvine-launcher
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$build/tarvine-launcher" "$@"
else
  exec "$build/tarvine-launcher" --serve "$@"
fi
