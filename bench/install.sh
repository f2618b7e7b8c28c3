#!/usr/bin/env bash
# Installations through build indexes, measured against the peer tools on the
# same bytes in the same run: curl for the transfer, openssl dgst for hashing,
# and today's whole-archive path of the engine itself. The reference server
# sends downloads to a private nginx through a relay of the bench's own that
# can cap the origin's total rate.
#
#   bench/install.sh [BUILD_DIR]      default build/test
#
# Environment: SCALE (build size, 1.0 is about 2 GiB in 2,000 files; the
# second build changes 2 % of them), RATE_MB (the cap in MB/s, default 200),
# ROUNDS (verify rounds, default 3), WORK (default: a new directory under /tmp,
# removed at the end).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/bench/lib/build.sh"
. "$root/bench/lib/nginx.sh"
build="${1:-$root/build/test}"
scale="${SCALE:-1.0}"
rate_mb="${RATE_MB:-200}"
rounds="${ROUNDS:-3}"
for tool in curl nginx openssl /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
configure_bench_build "$build"
cmake --build "$build" --target bench_install tarvine-dist-server -j2 >/dev/null
bench="$build/bench/bench_install"
server_exe="$build/tarvine-dist-server"

work="${WORK:-$(mktemp -d /tmp/tarvine-bench-install.XXXXXX)}"
mkdir -p "$work/data/archives"
server_pid="" nginx_pid="" proxy_pid=""
stop_proxy() { [ -n "$proxy_pid" ] && kill "$proxy_pid" 2>/dev/null && wait "$proxy_pid" 2>/dev/null || true; proxy_pid=""; }
cleanup() {
  stop_proxy
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
calc() { awk "BEGIN { printf \"%.4f\", $1 }"; }
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }
mib() { calc "$1 / 1048576"; }
lowest() { if [ -z "$1" ]; then echo "$2"; else calc "($1 < $2) ? $1 : $2"; fi; }

echo "making two builds at scale $scale ..." >&2
"$bench" make "$work/v1.zip" "$work/v2.zip" "$scale"
changed="$("$bench" changed "$work/v1.zip" "$work/v2.zip")"
echo "builds: $(mib "$(stat -c %s "$work/v1.zip")") MiB archive, $(unzip -Z1 "$work/v1.zip" | wc -l) entries; v2: $changed"

start_nginx "$work/data/archives" /
proxy_port=$((20000 + RANDOM % 40000))
start_proxy() {  # start_proxy BYTES_PER_SECOND (0: no cap)
  stop_proxy
  "$bench" proxy "$proxy_port" "$nginx_port" "$1" > "$work/proxy.out" &
  proxy_pid=$!
  for _ in $(seq 50); do grep -q ready "$work/proxy.out" 2>/dev/null && return 0; sleep 0.1; done
  echo "the relay did not start" >&2; exit 1
}
start_proxy 0

key="bench-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
printf '%s' "$key" | "$server_exe" hash-key > "$work/keys"
"$server_exe" --data "$work/data" --listen 127.0.0.1:0 --admin-keys "$work/keys" \
  --download-base "http://127.0.0.1:$proxy_port" --quiet > "$work/address" &
server_pid=$!
for _ in $(seq 100); do grep -q '^listening on ' "$work/address" && break; sleep 0.1; done
address="$(sed -n 's/^listening on //p' "$work/address")"
[ -n "$address" ] || { echo "the server did not start" >&2; exit 1; }
dist="$address/dist"
publish() {  # publish VERSION ARCHIVE
  local status
  status=$(curl -sS -o /dev/null -w '%{http_code}' -H "X-Admin-Key: $key" \
    -F version="$1" -F platform=macos -F "file=@$2" "$dist/api/v1/builds/upload")
  [ "$status" = 200 ] || { echo "publishing $1 answered $status" >&2; exit 1; }
}
latest() { curl -sS "$dist/api/v1/builds/latest?platform=macos"; }
json_field() { sed -n "s/.*\"$1\": *\"\{0,1\}\([^\",}]*\).*/\1/p" <<<"$2"; }
curl_seconds() { curl -sS -o /dev/null -w '%{time_total}' "$dist/api/v1/builds/download/$1/macos" -L; }

# ---- fresh install, unthrottled: through the index vs today's whole-archive path vs curl ----
publish 1.0.0 "$work/v1.zip"
l1="$(latest)"
sha1="$(json_field sha256 "$l1")" size1="$(json_field size "$l1")"
sync
curl1=$(curl_seconds 1.0.0)
# Each timed run starts with no dirty pages of an earlier one left to write.
indexed=$("$bench" install "$dist" 1.0.0 "$work/a")
sync
whole=$("$bench" full "$dist" 1.0.0 "$sha1" "$size1" "$work/b")
rm -rf "$work/b"
printf 'fresh install (loopback): index %.2f s (RSS %d KiB), whole archive %.2f s (RSS %d KiB, extra disk %.0f MiB), curl -o /dev/null %.2f s\n' \
  "$(field seconds "$indexed")" "$(field peak_rss_kib "$indexed")" "$(field seconds "$whole")" \
  "$(field peak_rss_kib "$whole")" "$(mib "$(field peak_extra_disk "$whole")")" "$curl1"
printf '  ratio index/whole-archive %.2f, index/curl %.2f; index path extra disk %.0f MiB\n' \
  "$(calc "$(field seconds "$indexed") / $(field seconds "$whole")")" "$(calc "$(field seconds "$indexed") / $curl1")" \
  "$(mib "$(field peak_extra_disk "$indexed")")"

# ---- delta update v1 -> v2 vs a full install of v2 ----
publish 2.0.0 "$work/v2.zip"
l2="$(latest)"
index_size=$(stat -c %s "$work/data/archives/$(json_field index_sha256 "$l2").index.json")
sync
delta=$("$bench" install "$dist" 2.0.0 "$work/a")
sync
fresh2=$("$bench" install "$dist" 2.0.0 "$work/c")
rm -rf "$work/c"
changed_compressed=$(field changed_compressed "$changed")
changed_uncompressed=$(field changed_uncompressed "$changed")
fetched=$(field fetched "$delta")
printf 'delta update: fetched %d bytes (planned %d) for %d compressed bytes of changed entries + %d index bytes: %.4f x (goal <= 1.05)\n' \
  "$fetched" "$(field planned "$delta")" "$changed_compressed" "$index_size" \
  "$(calc "($fetched + $index_size) / ($changed_compressed + $index_size)")"
printf '  time %.2f s vs full install of the same build %.2f s: %.4f (goal <= 0.05)\n' \
  "$(field seconds "$delta")" "$(field seconds "$fresh2")" "$(calc "$(field seconds "$delta") / $(field seconds "$fresh2")")"
printf '  peak RSS %d KiB (goal < 65536); peak extra disk %d bytes allocated (%d in file sizes) vs changed files %d bytes: %.4f (goal <= 1)\n' \
  "$(field peak_rss_kib "$delta")" "$(field peak_extra_disk "$delta")" "$(field peak_extra_bytes "$delta")" \
  "$changed_uncompressed" "$(calc "$(field peak_extra_disk "$delta") / $changed_uncompressed")"

# ---- fresh install at a capped origin rate: through the index vs curl ----
start_proxy "$((rate_mb * 1000000))"
capped_curl=$(curl_seconds 2.0.0)
sync
capped=$("$bench" install "$dist" 2.0.0 "$work/d")
rm -rf "$work/d"
start_proxy 0
printf 'fresh install capped at %d MB/s: index %.2f s, curl -o /dev/null %.2f s: %.3f (goal <= 1.1)\n' \
  "$rate_mb" "$(field seconds "$capped")" "$capped_curl" "$(calc "$(field seconds "$capped") / $capped_curl")"

# ---- verify over the installed build vs openssl dgst on the same files, warm cache ----
peer() { find "$work/a/Tarvine.app" -type f -print0 | xargs -0 -P2 openssl dgst -sha256 >/dev/null; }
peer  # warms the cache
best_ours="" best_peer=""
for round in $(seq "$rounds"); do
  v=$("$bench" verify "$dist" "$work/a")
  [ "$(field repaired "$v")" = 0 ] || { echo "verify repaired files of an intact install: $v" >&2; exit 1; }
  o=$(field seconds "$v")
  s=$(date +%s.%N); peer; p=$(calc "$(date +%s.%N) - $s")
  printf '  verify round %d: ours %.2f s (%d files, RSS %d KiB), find|xargs -P2 openssl dgst %.2f s\n' \
    "$round" "$o" "$(field files "$v")" "$(field peak_rss_kib "$v")" "$p"
  best_ours=$(lowest "$best_ours" "$o")
  best_peer=$(lowest "$best_peer" "$p")
done
printf 'verify (best of %d): ours %.2f s, openssl %.2f s: %.3f (goal <= 1.0)\n' "$rounds" "$best_ours" "$best_peer" \
  "$(calc "$best_ours / $best_peer")"
