#!/usr/bin/env bash
# Installs what is needed, builds the launcher and the reference server, and
# runs the demo: a local distribution server with a sample build, and the
# launcher pointed at it with settings of its own. The window opens when a
# display exists; otherwise (or with --serve) browser mode prints an address.
#   scripts/run.sh [--serve] [--port N]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/release"
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVINE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target tarvine-launcher tarvine-dist-server tarvine-publish
exec "$root/scripts/demo/start-demo.sh" "$build" "$@"
