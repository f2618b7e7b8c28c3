#!/usr/bin/env bash
# Starts the built launcher window on macOS and checks it end to end: the page
# is served through the scheme handler, its first calls cross the bridge, and
# a termination signal ends the loop, runs the shutdown hook (which saves the
# settings) and exits with status 0. Needs a build with TARVINE_TEST_OVERRIDES=ON.
#   scripts/smoke-macos-window.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)"
launcher="$build/tarvine-launcher.app/Contents/MacOS/tarvine-launcher"
[ -x "$launcher" ] || { echo "smoke: $launcher is missing" >&2; exit 1; }

home="$(mktemp -d /tmp/tarvine-smoke.XXXXXX)"
trap 'rm -rf "$home"' EXIT
trace="$home/trace"

HOME="$home" TARVINE_TEST_TRACE="$trace" "$launcher" 2>"$home/stderr" &
pid=$!
for _ in $(seq 600); do
  grep -qx "answered GetPlatform" "$trace" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
fail() { echo "smoke: $*" >&2; echo "--- trace" >&2; cat "$trace" >&2 || true; echo "--- stderr" >&2; cat "$home/stderr" >&2; exit 1; }
grep -qx "ready" "$trace" || fail "the window never came up"
grep -qx "loaded" "$trace" || fail "the page never loaded"
grep -qx "answered GetPlatform" "$trace" || fail "the page's first calls were not answered"

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
grep -qx "Ctrl+C detected. Shutting down..." "$home/stderr" || fail "no shutdown notice on stderr"
[ -f "$home/Library/Application Support/Tarvine/launcher.json" ] || fail "the shutdown hook did not save the settings"
echo "smoke: the window served the page, answered its calls and shut down cleanly"
