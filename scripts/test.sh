#!/usr/bin/env bash
# Builds everything and runs every test suite (C++ units, front-end units,
# end-to-end in Chromium, the real window under Xvfb) with CTest.
#   scripts/test.sh [ctest arguments...]     e.g. scripts/test.sh -R updater
#   scripts/test.sh --quick [ctest arguments...]
#       builds only what the tests labelled unit need and runs those (ctest -L unit)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TARVINE_TEST_BUILD_DIR:-$root/build/test}"
quick=0
if [ "${1:-}" = "--quick" ]; then
  quick=1
  shift
fi

"$root/scripts/install-deps.sh"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARVINE_TEST_OVERRIDES=ON -DTARVINE_BUILD_TESTS=ON >/dev/null
if [ "$quick" = 1 ]; then
  cmake --build "$build" --target tarvine_unit_tests
  set -- -L unit "$@"
else
  cmake --build "$build"
fi

# A private world for the tests: a fresh HOME (settings, keyring), a private
# session bus with an unlocked Secret Service, and a virtual display.
export TARVINE_TEST_HOME="$(mktemp -d /tmp/tarvine-test-home.XXXXXX)"
trap 'rm -rf "$TARVINE_TEST_HOME"' EXIT
export HOME="$TARVINE_TEST_HOME"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$HOME/.run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

jobs="${TARVINE_TEST_JOBS:-$(nproc)}"
cd "$build"
status=0
xvfb-run -a -s "-screen 0 1600x1000x24" \
  dbus-run-session -- sh -c '
    eval "$(printf pw | gnome-keyring-daemon --unlock --components=secrets)"
    export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
    exec ctest --output-on-failure -j "$0" "$@"
  ' "$jobs" "$@" || status=$?
exit "$status"
