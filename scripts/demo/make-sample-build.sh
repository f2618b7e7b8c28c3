#!/usr/bin/env bash
# Makes a small stand-in for a game build: a zip holding Tarvine.app whose
# executable is a shell script that runs for a few seconds and quits.
#
#   scripts/demo/make-sample-build.sh VERSION OUT.zip [SECONDS]
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 VERSION OUT.zip [SECONDS]" >&2; exit 2; }
version="$1" out="$2" seconds="${3:-5}"
case "$seconds" in ''|*[!0-9]*) echo "SECONDS must be a whole number" >&2; exit 2 ;; esac
command -v zip >/dev/null || { echo "make-sample-build: zip is not installed" >&2; exit 1; }

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
app="$stage/Tarvine.app/Contents"
mkdir -p "$app/MacOS" "$app/Resources"

cat > "$app/MacOS/Tarvine" <<SCRIPT
#!/bin/sh
# Sample build $version: stands in for the game and ends by itself.
echo "Tarvine sample build $version is running"
sleep $seconds
echo "Tarvine sample build $version is done"
SCRIPT
chmod 0755 "$app/MacOS/Tarvine"

printf '%s\n' "$version" > "$app/Resources/Version.txt"
cat > "$app/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleExecutable</key><string>Tarvine</string>
  <key>CFBundleIdentifier</key><string>com.example.tarvine.sample</string>
  <key>CFBundleShortVersionString</key><string>$version</string>
</dict>
</plist>
PLIST

out_abs="$(cd "$(dirname "$out")" && pwd)/$(basename "$out")"
rm -f "$out_abs"
(cd "$stage" && zip -qrX "$out_abs" Tarvine.app)
