#!/usr/bin/env bash
# The macOS counterpart of scripts/run.sh: installs what is needed, builds the
# launcher (an app bundle) and the reference server, and runs the demo with
# the launcher window pointed at a local distribution server.
#   scripts/run-macos.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/release"
"$root/scripts/install-deps-macos.sh"
source "$root/scripts/macos-env.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVINE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target tarvine-launcher tarvine-dist-server tarvine-publish
exec "$root/scripts/demo/start-demo.sh" "$build" "$@"
