#!/usr/bin/env bash
# The launcher's full-archive download against `curl -o /dev/null`, both
# through bench_edge_proxy in front of a private nginx: a distant CDN edge
# that gives each connection 25 MB/s, all of them together 100 MB/s, and
# holds every byte back 20 ms each way. Alternating, in the same run.
#
#   bench/edge_download.sh [BUILD_DIR]      default build/download
#
# Environment: SIZE_MIB (default 1024; 256 for a quick run), ROUNDS
# (default 2), PER_CONNECTION, TOTAL (bytes per second), DELAY_MS, WORK
# (default: a new directory under /tmp, removed at the end).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/bench/lib/build.sh"
. "$root/bench/lib/nginx.sh"
build="${1:-$root/build/download}"
size_mib="${SIZE_MIB:-1024}"
rounds="${ROUNDS:-2}"
per_connection="${PER_CONNECTION:-25000000}"
total="${TOTAL:-100000000}"
delay_ms="${DELAY_MS:-20}"
for tool in curl nginx openssl /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
configure_bench_build "$build"
cmake --build "$build" --target bench_download bench_edge_proxy -j2 >/dev/null

work="${WORK:-$(mktemp -d /tmp/tarvine-bench-edge.XXXXXX)}"
mkdir -p "$work"
nginx_pid=""
proxy_pid=""
cleanup() {
  [ -n "$proxy_pid" ] && kill "$proxy_pid" 2>/dev/null && wait "$proxy_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

builds="$work/www/api/v1/builds"
mkdir -p "$builds/download/plain"
echo "making a ${size_mib} MiB download ..." >&2
plain="$builds/download/plain/macos"
head -c "$((size_mib << 20))" /dev/urandom > "$plain"
plain_size=$(stat -c %s "$plain")
plain_sha=$(openssl dgst -sha256 -r "$plain" | cut -d' ' -f1)
echo '{}' > "$builds/latest"
start_nginx "$work/www" /api/v1/builds/latest
cat "$plain" > /dev/null

"$build/bench/bench_edge_proxy" "$nginx_port" "$per_connection" "$total" "$delay_ms" > "$work/proxy.out" &
proxy_pid=$!
for _ in $(seq 50); do grep -q '^port=' "$work/proxy.out" 2>/dev/null && break; sleep 0.1; done
edge="http://127.0.0.1:$(sed -n 's/^port=//p' "$work/proxy.out")"

calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
largest() { tr ' ' '\n' | grep -v '^$' | sort -g | tail -1; }
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p"; }

declare -A seconds=() rss=()
transfer_only=""
timed() {  # timed NAME COMMAND...: elapsed seconds and peak RSS of the command
  local name=$1; shift
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" > "$work/out" 2>&1 || { cat "$work/out" >&2; exit 1; }
  read -r s kb < "$work/time"
  seconds[$name]+="$s "
  rss[$name]+="$kb "
  printf '  %-6s %7.2f s  %6.1f MB/s  %7d KiB peak RSS\n' "$name" "$s" "$(calc "$plain_size / $s / 1e6")" "$kb"
}

echo "download of $((plain_size >> 20)) MiB through the edge ($per_connection B/s a connection, $total B/s in all, ${delay_ms} ms each way)"
for ((r = 1; r <= rounds; r++)); do
  echo " round $r"
  if ((r % 2)); then order=(curl ours); else order=(ours curl); fi
  for tool in "${order[@]}"; do
    rm -rf "$work/dest" && mkdir -p "$work/dest"
    case $tool in
      curl) timed curl curl -sS -o /dev/null "$edge/api/v1/builds/download/plain/macos" ;;
      # Transfer and digest; the bytes are not a zip, so the engine stops at extraction.
      ours)
        timed ours "$build/bench/bench_download" transfer "$edge" plain "$plain_size" "$plain_sha" "$work/dest"
        # Verified against the digest (a mismatch would end there), so the bytes are exact.
        grep -q 'outcome="extraction failed' "$work/out" || { cat "$work/out" >&2; echo "unexpected outcome" >&2; exit 1; }
        transfer_only+="$(field transfer < "$work/out") "
        printf '    phases: transfer %s s, then verify %s s\n' "$(field transfer < "$work/out")" "$(field verify < "$work/out")"
        ;;
    esac
  done
done
rm -rf "$work/dest"

echo
curl_s=$(median <<<"${seconds[curl]}")
ours_s=$(median <<<"${seconds[ours]}")
printf 'download %d MiB through the edge, median of %d: curl %.2f s (%.1f MB/s), ours verified %.2f s (%.1f MB/s): ratio %.2f of curl'"'"'s throughput\n' \
  "$((plain_size >> 20))" "$rounds" "$curl_s" "$(calc "$plain_size / $curl_s / 1e6")" "$ours_s" \
  "$(calc "$plain_size / $ours_s / 1e6")" "$(calc "$curl_s / $ours_s")"
# The engine's own phases: the digest is taken on the way, so "transfer" ends with the archive verified.
printf 'the engine alone (no process start, no clean-up of the fake archive): verified after %.2f s: ratio %.2f\n' \
  "$(median <<<"$transfer_only")" "$(calc "$curl_s / $(median <<<"$transfer_only")")"
printf 'peak RSS: ours %d KiB, curl %d KiB\n' "$(largest <<<"${rss[ours]}")" "$(largest <<<"${rss[curl]}")"
