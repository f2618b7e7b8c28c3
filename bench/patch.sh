#!/usr/bin/env bash
# What a patch inside one large pack file costs over HTTP: the bytes each
# tool fetches from the same nginx for the same two files, against the bytes
# that changed. The peers are zsync (rsync-style blocks over ranges) and
# casync (content-defined chunks in a chunk store, 64 KiB average); the
# launcher updates through the reference server's static tree, served by
# nginx alone. Every byte counted is what nginx logged as sent.
#
#   bench/patch.sh [BUILD_DIR]      default build/test
#
# Environment: SIZE_MB (the pack file, default 128), REGIONS (changed
# 64 KiB regions, default 16), INSERT_KIB (bytes inserted near the start,
# default 4), WORK (default: a new directory under /tmp, removed at the end).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/bench/lib/build.sh"
. "$root/bench/lib/nginx.sh"
build="${1:-$root/build/test}"
size_mb="${SIZE_MB:-128}"
regions="${REGIONS:-16}"
insert_kib="${INSERT_KIB:-4}"

"$root/scripts/install-deps.sh" zsync casync >&2
configure_bench_build "$build"
cmake --build "$build" --target bench_install tarvine-dist-server tarvine-publish -j2 >/dev/null
bench="$build/bench/bench_install"
server_exe="$build/tarvine-dist-server"

work="${WORK:-$(mktemp -d /tmp/tarvine-bench-patch.XXXXXX)}"
server_pid="" nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
calc() { awk "BEGIN { printf \"%.4f\", $1 }"; }

# ---- the two files: the same pseudo-random bytes on every run ----
stream() {  # stream SEED BYTES: reproducible bytes that no compressor shrinks
  # openssl ends on the broken pipe once head has its bytes
  { openssl enc -aes-128-ctr -nosalt -K "$(printf '%032x' "$1")" -iv 0 < /dev/zero 2>/dev/null || true; } | head -c "$2"
}
mkdir -p "$work/v1/Tarvine.app/Contents/Resources" "$work/v2/Tarvine.app/Contents/Resources"
v1="$work/v1/Tarvine.app/Contents/Resources/pack.bin"
v2="$work/v2/Tarvine.app/Contents/Resources/pack.bin"
stream 1 "$((size_mb << 20))" > "$v1"
# v2: 4 KiB inserted at 64 KiB, then REGIONS regions of 64 KiB rewritten,
# spread evenly over the file.
{ head -c 65536 "$v1"; stream 2 "$((insert_kib << 10))"; tail -c +65537 "$v1"; } > "$v2"
step=$(( (size_mb << 20) / regions ))
for i in $(seq 0 $((regions - 1))); do
  stream $((100 + i)) 65536 | dd of="$v2" bs=65536 seek=$(( (i * step + step / 2) / 65536 )) conv=notrunc status=none
done
changed=$(( regions * 65536 + (insert_kib << 10) ))
echo 1.0.0 > "$work/v1/Tarvine.app/Contents/Resources/Version.txt"
echo 2.0.0 > "$work/v2/Tarvine.app/Contents/Resources/Version.txt"
(cd "$work/v1" && zip -qr0X "$work/v1.zip" Tarvine.app)
(cd "$work/v2" && zip -qr0X "$work/v2.zip" Tarvine.app)
printf 'pack file %d MiB; v2 inserts %d KiB and rewrites %d regions of 64 KiB: %d bytes changed\n' \
  "$size_mb" "$insert_kib" "$regions" "$changed"

mkdir -p "$work/www"
export NGINX_ACCESS_LOG="$work/access.log"
# The latest answer's query mapped onto the static tree's file, as the
# project's static site does it (scripts/nginx/tarvine-static.conf).
export NGINX_SERVER_EXTRA='location = /dist/api/v1/builds/latest {
    if ($arg_platform !~ "^(windows|macos|linux|webgl)$") { return 400; }
    try_files /dist/api/v1/builds/latest/$arg_platform.json =404;
  }'
start_nginx "$work/www" /
sent() {  # sent PREFIX: bytes nginx sent for URIs under PREFIX since the log was last emptied
  awk -v p="$1" 'index($2, p) == 1 { s += $4 } END { printf "%d", s }' "$NGINX_ACCESS_LOG"
}
requests() { awk -v p="$1" 'index($2, p) == 1 { n++ } END { printf "%d", n }' "$NGINX_ACCESS_LOG"; }
clear_log() { sleep 0.2; : > "$NGINX_ACCESS_LOG"; }
report() {  # report NAME PREFIX
  local bytes n
  sleep 0.3  # nginx writes a line once the answer is sent
  bytes=$(sent "$2") n=$(requests "$2")
  printf '%-14s fetched %11d bytes in %4d requests: %8.2f x changed\n' "$1" "$bytes" "$n" "$(calc "$bytes / $changed")"
  eval "bytes_$3=$bytes"
}

# ---- zsync: v2 and its .zsync on nginx, v1 as the seed ----
mkdir -p "$work/www/zsync"
cp "$v2" "$work/www/zsync/pack.bin"
(cd "$work/www/zsync" && zsyncmake -u "http://127.0.0.1:$nginx_port/zsync/pack.bin" -o pack.bin.zsync pack.bin >/dev/null 2>&1)
clear_log
(cd "$work" && zsync -q -i "$v1" -o "$work/zsync.out" "http://127.0.0.1:$nginx_port/zsync/pack.bin.zsync" >/dev/null 2>&1)
cmp -s "$work/zsync.out" "$v2" || { echo "zsync rebuilt other bytes" >&2; exit 1; }
report zsync /zsync/ zsync

# ---- casync: v2 in a chunk store on nginx, v1 as the seed ----
mkdir -p "$work/www/casync"
casync make --store="$work/www/casync/store" "$work/www/casync/pack.caibx" "$v2" >/dev/null
clear_log
casync extract --store="http://127.0.0.1:$nginx_port/casync/store" --seed="$v1" \
  "http://127.0.0.1:$nginx_port/casync/pack.caibx" "$work/casync.out" >/dev/null 2>&1
cmp -s "$work/casync.out" "$v2" || { echo "casync rebuilt other bytes" >&2; exit 1; }
report casync /casync/ casync

# ---- the launcher: both builds published to the reference server, then
# installed and patched from its static tree with only nginx serving ----
key="bench-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
printf '%s' "$key" | "$server_exe" hash-key > "$work/keys"
"$server_exe" --data "$work/data" --listen 127.0.0.1:0 --admin-keys "$work/keys" --quiet > "$work/address" &
server_pid=$!
for _ in $(seq 100); do grep -q '^listening on ' "$work/address" && break; sleep 0.1; done
address="$(sed -n 's/^listening on //p' "$work/address")"
[ -n "$address" ] || { echo "the server did not start" >&2; exit 1; }
publish() {  # publish VERSION ZIP: the publishing tool, which sends only the chunks the server lacks
  TARVINE_ADMIN_KEY="$key" XDG_STATE_HOME="$work/state" "$build/tarvine-publish" --server "$address/dist" \
    --platform macos --version "$1" "$2" >"$work/publish-$1.log" 2>&1 ||
    { cat "$work/publish-$1.log" >&2; exit 1; }
}
publish 1.0.0 "$work/v1.zip"
ln -s "$work/data/static/dist" "$work/www/dist"
sync
fresh=$("$bench" install "http://127.0.0.1:$nginx_port/dist" 1.0.0 "$work/game")
pack_url="http://127.0.0.1:$nginx_port$(awk '$2 ~ /\.pack$/ { print $2; exit }' "$NGINX_ACCESS_LOG")"
fresh_seconds=$(sed -n 's/.*\bseconds=\([^ ]*\).*/\1/p' <<<"$fresh")
# The peers of a fresh install: the same bytes fetched to a file and hashed
# (what any verified download must do at least), and casync building v1 from
# its own chunk store over HTTP with no seed.
seconds_of() { local s; s=$(date +%s.%N); "$@" >/dev/null 2>&1; calc "$(date +%s.%N) - $s"; }
curl_seconds=$(seconds_of sh -c "curl -sS -o '$work/pack.copy' '$pack_url' && sha256sum '$work/pack.copy' && sync")
rm -f "$work/pack.copy"
casync make --store="$work/www/casync/store" "$work/www/casync/v1.caibx" "$v1" >/dev/null
casync_seconds=$(seconds_of casync extract --store="http://127.0.0.1:$nginx_port/casync/store" \
  "http://127.0.0.1:$nginx_port/casync/v1.caibx" "$work/casync.v1")
cmp -s "$work/casync.v1" "$v1" || { echo "casync rebuilt other bytes of v1" >&2; exit 1; }
rm -f "$work/casync.v1"
printf 'fresh install of v1: launcher %.2f s; curl -o + sha256sum %.2f s; casync extract %.2f s: %.2f x the fastest\n' \
  "$fresh_seconds" "$curl_seconds" "$casync_seconds" \
  "$(calc "$fresh_seconds / ($curl_seconds < $casync_seconds ? $curl_seconds : $casync_seconds)")"
publish 2.0.0 "$work/v2.zip"
sed 's/^/  tarvine-publish of v2: /' "$work/publish-2.0.0.log"
clear_log
update=$("$bench" install "http://127.0.0.1:$nginx_port/dist" 2.0.0 "$work/game")
cmp -s "$work/game/Tarvine.app/Contents/Resources/pack.bin" "$v2" || { echo "the launcher installed other bytes" >&2; exit 1; }
report launcher /dist/ launcher
printf '  peak RSS: fresh install %d KiB, patch %d KiB\n' \
  "$(sed -n 's/.*\bpeak_rss_kib=\([^ ]*\).*/\1/p' <<<"$fresh")" "$(sed -n 's/.*\bpeak_rss_kib=\([^ ]*\).*/\1/p' <<<"$update")"
awk 'index($2, "/dist/") == 1 { kind = $2; sub(/.*\./, "", kind); if ($2 ~ /latest/) kind = "latest answer"; s[kind] += $4; n[kind]++ }
     END { for (k in s) printf "  %-14s %11d bytes in %d requests\n", k, s[k], n[k] }' "$NGINX_ACCESS_LOG" | sort

printf 'launcher / fastest peer (%s): %.2f\n' \
  "$( [ "$bytes_zsync" -le "$bytes_casync" ] && echo zsync || echo casync)" \
  "$(calc "$bytes_launcher / ($bytes_zsync < $bytes_casync ? $bytes_zsync : $bytes_casync)")"
