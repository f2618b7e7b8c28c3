#!/usr/bin/env bash
# The macOS counterpart of scripts/test.sh: builds everything and runs the test
# suites that macOS can run (the C++ units and the page's units) with CTest.
# Suites that need Linux (browser mode, the GTK window under Xvfb, /proc, the
# Secret Service) are not built on macOS.
#   scripts/test-macos.sh [ctest arguments...]     e.g. scripts/test-macos.sh -R updater
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TARVINE_TEST_BUILD_DIR:-$root/build/test}"

"$root/scripts/install-deps-macos.sh"
source "$root/scripts/macos-env.sh"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARVINE_TEST_OVERRIDES=ON -DTARVINE_BUILD_TESTS=ON >/dev/null
cmake --build "$build"

# A private HOME for the tests' settings files, and a keychain of the tests'
# own for the admin key tests (made while HOME is still the user's).
export TARVINE_TEST_HOME="$(mktemp -d /tmp/tarvine-test-home.XXXXXX)"
source "$root/scripts/test-keychain-macos.sh"
trap 'test_keychain_remove; rm -rf "$TARVINE_TEST_HOME"' EXIT
test_keychain_create "$TARVINE_TEST_HOME"
export HOME="$TARVINE_TEST_HOME"

jobs="${TARVINE_TEST_JOBS:-$(sysctl -n hw.ncpu)}"
cd "$build"
status=0
ctest --output-on-failure -j "$jobs" "$@" || status=$?
exit "$status"
