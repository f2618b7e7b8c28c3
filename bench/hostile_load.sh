#!/usr/bin/env bash
# The reference server under load, against nginx serving the same bytes as
# static files, in the same run:
#   - latency of one request on a kept-alive connection (latest query vs the
#     same answer as a static file),
#   - requests per second for the latest query with 64 kept-alive clients,
#   - HOLD idle connections trickling header bytes while a latest query on a
#     fresh connection is timed, and the server's RSS meanwhile,
#   - an archive's download throughput with those connections held, without
#     them, and from nginx.
#
#   bench/hostile_load.sh [BUILD_DIR]      default build/test
#
# Environment: SIZE_MIB (archive, default 2048), HOLD (default 5000),
# CLIENTS (default 64), SECONDS_EACH (default 5), ROUNDS (downloads of each
# kind, alternating with nginx; medians are reported; default 3), SERVER_ARGS
# (more options for the server, e.g. "--buffered-downloads 0").
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/bench/lib/build.sh"
. "$root/bench/lib/nginx.sh"
. "$root/bench/lib/downloads.sh"
build="${1:-$root/build/test}"
size_mib="${SIZE_MIB:-2048}"
hold="${HOLD:-5000}"
clients="${CLIENTS:-64}"
secs="${SECONDS_EACH:-5}"
rounds="${ROUNDS:-3}"
configure_bench_build "$build"
nice cmake --build "$build" --target tarvine-dist-server bench_http_load -j2 >/dev/null
server_exe="$build/tarvine-dist-server"
load="$build/bench/bench_http_load"

work="$(mktemp -d /tmp/tarvine-bench-load.XXXXXX)"
server_pid="" nginx_pid="" holder_pid=""
cleanup() {
  [ -n "$holder_pid" ] && kill "$holder_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"

head -c "$((size_mib << 20))" /dev/urandom > "$work/build.zip"
key="bench-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
printf '%s' "$key" | "$server_exe" hash-key > "$work/keys"
"$server_exe" --data "$work/data" --listen 127.0.0.1:0 --admin-keys "$work/keys" --quiet \
  --max-connections 20000 --max-connections-per-address 0 ${SERVER_ARGS:-} > "$work/address" &
server_pid=$!
for _ in $(seq 100); do grep -q '^listening on ' "$work/address" && break; sleep 0.1; done
address="$(sed -n 's/^listening on //p' "$work/address")"
port="${address##*:}"
curl -sS -o /dev/null -H "X-Admin-Key: $key" -F version=bench -F platform=macos -F "file=@$work/build.zip" \
  "$address/dist/api/v1/builds/upload"
latest="/dist/api/v1/builds/latest?platform=macos"
mkdir -p "$work/static"
curl -sS "$address$latest" > "$work/static/latest.json"
ln "$work/data/archives/"*.zip "$work/static/build.zip"
start_nginx "$work/static" /latest.json
calc() { awk "BEGIN { printf \"%.2f\", $1 }"; }
rss_mib() { awk '/^VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }

read -r ours_mean ours_p99 < <("$load" latency "$latest" "$port" 5000)
read -r nginx_mean nginx_p99 < <("$load" latency /latest.json "$nginx_port" 5000)
echo "keep-alive latency (us, mean / p99): ours $ours_mean / $ours_p99, nginx $nginx_mean / $nginx_p99, ratio ours/nginx $(calc "$ours_mean / $nginx_mean")"

ours_rate=$("$load" rate "$latest" "$port" "$clients" "$secs")
nginx_rate=$("$load" rate /latest.json "$nginx_port" "$clients" "$secs")
echo "latest query, $clients clients: ours $ours_rate req/s, nginx $nginx_rate req/s, ratio $(calc "$ours_rate / $nginx_rate")"

ours_url="$address/dist/api/v1/builds/download/bench/macos"
read -r without from_nginx _ < <(alternate_downloads "$rounds" "$ours_url" "http://127.0.0.1:$nginx_port/build.zip")

coproc HOLDER { "$load" hold "$port" "$hold" "$latest"; }
holder_pid=$HOLDER_PID
sleep 8
withs=()
for _ in $(seq "$rounds"); do withs+=("$(download_speed "$ours_url")"); done
with=$(median_of "${withs[@]}")
rss=$(rss_mib "$server_pid")
samples=()
for _ in $(seq 5); do read -r state ms <&"${HOLDER[0]}"; samples+=("$state:$ms"); done
eval "exec ${HOLDER[1]}>&-"
wait "$holder_pid" 2>/dev/null || true
holder_pid=""
echo "holding $hold trickling connections: latest query on a new connection ${samples[*]} (ms); server RSS $rss MiB"
echo "download of $size_mib MiB (medians of $rounds): $(calc "$without / 1048576") MiB/s alone, $(calc "$with / 1048576") MiB/s with the connections held (ratio $(calc "$with / $without")), nginx $(calc "$from_nginx / 1048576") MiB/s (ours/nginx $(calc "$without / $from_nginx"))"
