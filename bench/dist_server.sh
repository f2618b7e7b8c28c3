#!/usr/bin/env bash
# The reference server's download throughput against nginx serving the same
# archive (both fetched by curl on loopback, alternately, in the same run), and
# the server's peak memory while it receives a large upload.
#
#   bench/dist_server.sh [BUILD_DIR]      default build/distserver
#
# Environment: SIZE_MIB (archive size, default 2048), ROUNDS (downloads of each
# server, alternating; default 5),
# WORK (default: a new directory under /tmp, removed at the end), SERVER_ARGS
# (more options for the server, e.g. "--buffered-downloads 0").
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/bench/lib/nginx.sh"
. "$root/bench/lib/downloads.sh"
build="${1:-$root/build/distserver}"
size_mib="${SIZE_MIB:-2048}"
rounds="${ROUNDS:-5}"
for tool in curl nginx; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
cmake --build "$build" --target tarvine-dist-server -j2 >/dev/null
server_exe="$build/tarvine-dist-server"

work="${WORK:-$(mktemp -d /tmp/tarvine-bench-dist.XXXXXX)}"
mkdir -p "$work"
server_pid="" nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "making a ${size_mib} MiB archive ..." >&2
head -c "$((size_mib << 20))" /dev/urandom > "$work/build.zip"

key="bench-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
printf '%s' "$key" | "$server_exe" hash-key > "$work/keys"
"$server_exe" --data "$work/data" --listen 127.0.0.1:0 --admin-keys "$work/keys" --quiet ${SERVER_ARGS:-} > "$work/address" &
server_pid=$!
for _ in $(seq 100); do grep -q '^listening on ' "$work/address" && break; sleep 0.1; done
address="$(sed -n 's/^listening on //p' "$work/address")"
[ -n "$address" ] || { echo "the server did not start" >&2; exit 1; }
rss_kib() { sed -n "s/^$2:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$1/status"; }

# ---- upload: peak memory of the server -------------------------------------
idle=$(rss_kib "$server_pid" VmRSS)
upload=$(curl -sS -o /dev/null -w '%{http_code} %{speed_upload}' -H "X-Admin-Key: $key" \
  -F version=bench -F platform=macos -F "file=@$work/build.zip" "$address/dist/api/v1/builds/upload")
read -r status upload_speed <<<"$upload"
[ "$status" = 200 ] || { echo "upload answered $status" >&2; exit 1; }
peak=$(rss_kib "$server_pid" VmHWM)
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
printf 'upload of %d MiB: %.0f MiB/s, server RSS idle %d KiB, peak %d KiB (%.4f of the upload size)\n' \
  "$size_mib" "$(calc "$upload_speed / 1048576")" "$idle" "$peak" "$(calc "$peak / ($size_mib * 1024)")"

# ---- download: ours against nginx on the same bytes ------------------------
start_nginx "$work/data/archives" /

archive_name="$(ls "$work/data/archives")"
ours_url="$address/dist/api/v1/builds/download/bench/macos"
nginx_url="http://127.0.0.1:$nginx_port/$archive_name"
echo "download rounds (ours, nginx):" >&2
read -r median_ours median_nginx best_ours best_nginx < <(alternate_downloads "$rounds" "$ours_url" "$nginx_url")
printf 'download of %d MiB, %d rounds: median ours %.0f MiB/s, nginx %.0f MiB/s, ratio ours/nginx %.2f; best ours %.0f, nginx %.0f MiB/s (%.2f)\n' \
  "$size_mib" "$rounds" "$(calc "$median_ours / 1048576")" "$(calc "$median_nginx / 1048576")" \
  "$(calc "$median_ours / $median_nginx")" "$(calc "$best_ours / 1048576")" "$(calc "$best_nginx / 1048576")" \
  "$(calc "$best_ours / $best_nginx")"
printf 'server peak RSS over the whole run: %d KiB\n' "$(rss_kib "$server_pid" VmHWM)"
