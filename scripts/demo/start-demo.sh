#!/usr/bin/env bash
# Runs the demo from an existing build directory: the reference server on
# loopback with a sample build published, and the launcher pointed at it with
# settings of its own. Ctrl+C stops both.
#
#   scripts/demo/start-demo.sh BUILD_DIR [--serve] [--port N]
#
# With a display the launcher opens its window; without one (or with --serve)
# it runs in browser mode and prints the address to open.
#
# Environment:
#   TARVINE_DEMO_DIR            where the demo keeps its files (default BUILD_DIR/demo);
#                               emptied at each start
#   TARVINE_DEMO_GAME_SECONDS   how long the sample game runs (default 5)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [--serve] [--port N]" >&2; exit 2; }
build="$(cd "$1" && pwd)"
shift
serve=0
launcher_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --serve) serve=1; shift ;;
    --port) [ $# -ge 2 ] || { echo "--port needs a value" >&2; exit 2; }; launcher_args+=(--port "$2"); shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
launcher="$build/tarvine-launcher"
if [ "$(uname -s)" = Darwin ]; then
  # An app bundle; the window needs no X display, and browser mode is Linux-only.
  launcher="$build/tarvine-launcher.app/Contents/MacOS/tarvine-launcher"
  [ "$serve" -eq 0 ] || { echo "start-demo: browser mode (--serve) is not part of the macOS build" >&2; exit 2; }
else
  [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || serve=1
fi
[ "$serve" -eq 1 ] && launcher_args=(--serve "${launcher_args[@]}")

for program in "$launcher" "$build/tarvine-dist-server" "$build/tarvine-publish"; do
  [ -x "$program" ] || { echo "start-demo: $program is missing; build it first" >&2; exit 1; }
done

# A demo directory of our own, never someone's files: only one we made is emptied.
demo="${TARVINE_DEMO_DIR:-$build/demo}"
if [ -e "$demo" ] && [ ! -e "$demo/.tarvine-demo" ] && [ -n "$(ls -A "$demo" 2>/dev/null)" ]; then
  echo "start-demo: $demo exists and is not a demo directory; set TARVINE_DEMO_DIR elsewhere" >&2
  exit 1
fi
rm -rf "$demo"
mkdir -p "$demo"/{home,server,launcher-updates,samples,keys}
touch "$demo/.tarvine-demo"
demo="$(cd "$demo" && pwd)"

server_pid="" launcher_pid=""
stop_all() {
  trap - INT TERM EXIT
  for pid in $launcher_pid $server_pid; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in $launcher_pid $server_pid; do
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap 'stop_all; exit 0' INT TERM
trap 'stop_all' EXIT

# An admin key for this demo only; the server keeps just its hash.
admin_key="demo-$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
printf '%s' "$admin_key" | "$build/tarvine-dist-server" hash-key > "$demo/server/admin-keys"

# The studio's release key for this demo only: the launcher below trusts
# this key and no other, so only builds published with --sign-key install.
"$here/../release-sign.sh" release-keygen "$demo/keys" > /dev/null
release_public_key="$(cat "$demo/keys/release-key.pub.b64")"

seconds="${TARVINE_DEMO_GAME_SECONDS:-5}"
"$here/make-sample-build.sh" 1.0.0 "$demo/samples/Tarvine-1.0.0.zip" "$seconds"
"$here/make-sample-build.sh" 1.1.0 "$demo/samples/Tarvine-1.1.0.zip" "$seconds"
# Version 0: the demo never offers to replace the launcher.
echo '{"version": 0}' > "$demo/launcher-updates/launcher-version.json"

"$build/tarvine-dist-server" --data "$demo/server/data" --listen 127.0.0.1:0 \
  --admin-keys "$demo/server/admin-keys" --launcher-dir "$demo/launcher-updates" \
  > "$demo/server/address" 2> "$demo/server/log" &
server_pid=$!
address=""
for _ in $(seq 300); do
  address="$(sed -n 's/^listening on //p' "$demo/server/address")"
  [ -n "$address" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$demo/server/log" >&2; exit 1; }
  sleep 0.1
done
[ -n "$address" ] || { echo "start-demo: the server did not start" >&2; exit 1; }

# Its record of unfinished uploads stays in the demo's folder too.
TARVINE_ADMIN_KEY="$admin_key" XDG_STATE_HOME="$demo/state" "$build/tarvine-publish" --server "$address/dist" --platform macos \
  --sign-key "$demo/keys/release-key.pem" --version-from-zip "$demo/samples/Tarvine-1.0.0.zip" 2>/dev/null

# The launcher's settings and install directory live under a home of the
# demo's own; the real settings, games and keyring are never touched (no
# session bus: the admin key is held in memory only). The key goes in as an
# earlier release's "admin_key" entry, which the launcher takes over at start,
# so the admin view is there without typing it.
mkdir -p "$demo/home/Library/Application Support/Tarvine"
cat > "$demo/home/Library/Application Support/Tarvine/launcher.json" <<JSON
{
  "dist_server_url": "$address/dist",
  "install_path": "$demo/home/Games/Tarvine",
  "current_version": "",
  "admin_key": "$admin_key"
}
JSON

cat <<TEXT
Tarvine demo
  distribution server  $address/dist   (log: $demo/server/log)
  admin key            $admin_key
  launcher home        $demo/home
  a build to upload    $demo/samples/Tarvine-1.1.0.zip
  release key          $demo/keys/release-key.pem (the launcher trusts only this key)

Publish 1.1.0 signed, and the play view offers it:
  TARVINE_ADMIN_KEY=$admin_key $build/tarvine-publish --server $address/dist --platform macos \\
    --sign-key $demo/keys/release-key.pem --version-from-zip $demo/samples/Tarvine-1.1.0.zip
Upload it from the admin view (or publish without --sign-key) instead, and the
launcher never offers it: before 1.0.0 is installed, INSTALL in the play view
shows "this build is not signed by the studio" and fetches nothing.
Press Ctrl+C to stop.
TEXT

(
  export XAUTHORITY="${XAUTHORITY:-$HOME/.Xauthority}"
  export HOME="$demo/home"
  export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$demo/no-session-bus"
  export NO_AT_BRIDGE=1
  export TARVINE_LAUNCHER_UPDATE_URL="$address/launcher"
  export TARVINE_RELEASE_PUBLIC_KEYS="$release_public_key"
  exec "$launcher" "${launcher_args[@]}"
) &
launcher_pid=$!

# Whichever ends first (the window closed, a crash) ends the demo.
wait -n "$launcher_pid" "$server_pid" || true
stop_all
