#!/usr/bin/env bash
# The launcher's download against curl, and its whole download journey
# (transfer, verification, extraction, clean-up) against
# `curl -o && openssl dgst -sha256 && bsdtar -xf`, on the same bytes from the
# same private nginx on loopback, alternating in the same run.
#
#   bench/download.sh [BUILD_DIR]      default build/download
#
# Environment: SIZE_MIB (plain download size, default 2048), SCALE (journey
# archive, 1.0 is about 2 GiB), ROUNDS (default 3), WORK (default: a new
# directory under /tmp, removed at the end).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/bench/lib/build.sh"
. "$root/bench/lib/nginx.sh"
build="${1:-$root/build/download}"
size_mib="${SIZE_MIB:-2048}"
scale="${SCALE:-1.0}"
rounds="${ROUNDS:-3}"
for tool in curl nginx openssl bsdtar /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
configure_bench_build "$build"
cmake --build "$build" --target bench_download bench_extract -j2 >/dev/null
bench="$build/bench/bench_download"

work="${WORK:-$(mktemp -d /tmp/tarvine-bench-download.XXXXXX)}"
mkdir -p "$work"
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The distribution server's two read endpoints as static files.
www="$work/www"
builds="$www/api/v1/builds"
mkdir -p "$builds/download/plain" "$builds/download/journey"
echo "making a ${size_mib} MiB download and a game-like archive (scale $scale) ..." >&2
head -c "$((size_mib << 20))" /dev/urandom > "$builds/download/plain/macos"
"$build/bench/bench_extract" make "$builds/download/journey/macos" "$scale" >/dev/null
plain="$builds/download/plain/macos"
journey="$builds/download/journey/macos"
plain_size=$(stat -c %s "$plain")
plain_sha=$(openssl dgst -sha256 -r "$plain" | cut -d' ' -f1)
journey_size=$(stat -c %s "$journey")
journey_sha=$(openssl dgst -sha256 -r "$journey" | cut -d' ' -f1)
printf '{"status":"success","data":{"version":"journey","platform":"macos","size":%d,"sha256":"%s"}}' \
  "$journey_size" "$journey_sha" > "$builds/latest"

start_nginx "$www" /api/v1/builds/latest
base="http://127.0.0.1:$nginx_port"

# Warm the page cache with both sources.
cat "$plain" "$journey" > /dev/null

calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
largest() { tr ' ' '\n' | grep -v '^$' | sort -g | tail -1; }
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p"; }

declare -A seconds=()
verified_transfer=""
declare -A rss=()
timed() {  # timed NAME COMMAND...: elapsed seconds and peak RSS of the command
  local name=$1; shift
  sync
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" > "$work/out" 2>&1 || { cat "$work/out" >&2; exit 1; }
  read -r s kb < "$work/time"
  seconds[$name]+="$s "
  rss[$name]+="$kb "
  printf '  %-16s %7.2f s  %7d KiB peak RSS\n' "$name" "$s" "$kb"
}

# ---- download: the transfer alone ------------------------------------------
echo "download of $((plain_size >> 20)) MiB"
for ((r = 1; r <= rounds; r++)); do
  echo " round $r"
  if ((r % 2)); then order=(curl ours ours-verified); else order=(ours-verified ours curl); fi
  for tool in "${order[@]}"; do
    rm -rf "$work/dest" && mkdir -p "$work/dest"
    case $tool in
      curl) timed curl curl -sS -o "$work/dest/build.zip" "$base/api/v1/builds/download/plain/macos" ;;
      # The bytes are not a zip: the engine stops at extraction, after the transfer (and the digest).
      ours) timed ours "$bench" transfer "$base" plain "$plain_size" - "$work/dest" ;;
      ours-verified) timed ours-verified "$bench" transfer "$base" plain "$plain_size" "$plain_sha" "$work/dest" ;;
    esac
    if [ "$tool" = ours-verified ]; then
      verified_transfer+="$(field transfer < "$work/out") "
      printf '    phases: transfer %s s, then verify %s s\n' "$(field transfer < "$work/out")" "$(field verify < "$work/out")"
    fi
    if [ "$tool" != curl ]; then
      grep -q 'outcome="extraction failed' "$work/out" || { cat "$work/out" >&2; echo "unexpected outcome" >&2; exit 1; }
      cmp -s "$plain" "$work/dest/.download/plain_macos.zip" || { echo "downloaded bytes differ" >&2; exit 1; }
    fi
  done
done
rm -rf "$work/dest"

# ---- the whole journey -------------------------------------------------------
echo "journey with a $((journey_size >> 20)) MiB archive of $(bsdtar -tf "$journey" | wc -l) entries"
home="$work/home"
settings_dir="$home/Library/Application Support/Tarvine"
peer() {
  curl -sS -o "$work/peer.zip" "$base/api/v1/builds/download/journey/macos" &&
    [ "$(openssl dgst -sha256 -r "$work/peer.zip" | cut -d' ' -f1)" = "$journey_sha" ] &&
    bsdtar -xf "$work/peer.zip" -C "$work/peer" && rm -f "$work/peer.zip"
}
export -f peer
export work base journey_sha
for ((r = 1; r <= rounds; r++)); do
  echo " round $r"
  if ((r % 2)); then order=(peer journey); else order=(journey peer); fi
  for tool in "${order[@]}"; do
    case $tool in
      peer)
        rm -rf "$work/peer" && mkdir -p "$work/peer"
        timed peer bash -c peer
        ;;
      journey)
        rm -rf "$work/ours-install" "$home" && mkdir -p "$settings_dir"
        printf '{"dist_server_url": "%s", "install_path": "%s/ours-install", "current_version": ""}' \
          "$base" "$work" > "$settings_dir/launcher.json"
        timed journey "$bench" journey "$home"
        printf '    phases: transfer %s s, verify %s s, extract %s s\n' \
          "$(field transfer < "$work/out")" "$(field verify < "$work/out")" "$(field extract < "$work/out")"
        [ -d "$work/ours-install" ] && [ ! -e "$work/ours-install/.download" ] || { echo "not installed" >&2; exit 1; }
        ;;
    esac
  done
  if [ "$r" = 1 ]; then
    diff -r -q "$work/peer" "$work/ours-install" >&2 || { echo "installed files differ from bsdtar's" >&2; exit 1; }
  fi
done
rm -rf "$work/peer" "$work/ours-install" "$home"

echo
printf 'download %d MiB, median of %d: curl %.2f s, ours %.2f s (ratio %.2f of curl'"'"'s throughput); ' \
  "$((plain_size >> 20))" "$rounds" "$(median <<<"${seconds[curl]}")" "$(median <<<"${seconds[ours]}")" \
  "$(calc "$(median <<<"${seconds[curl]}") / $(median <<<"${seconds[ours]}")")"
printf 'with the digest taken alongside: all bytes on disk after %.2f s (ratio %.2f), verified after %.2f s (ratio %.2f)\n' \
  "$(median <<<"$verified_transfer")" "$(calc "$(median <<<"${seconds[curl]}") / $(median <<<"$verified_transfer")")" \
  "$(median <<<"${seconds[ours-verified]}")" \
  "$(calc "$(median <<<"${seconds[curl]}") / $(median <<<"${seconds[ours-verified]}")")"
printf 'journey, median of %d: curl+openssl+bsdtar %.2f s, ours %.2f s (ratio ours/peer %.2f)\n' \
  "$rounds" "$(median <<<"${seconds[peer]}")" "$(median <<<"${seconds[journey]}")" \
  "$(calc "$(median <<<"${seconds[journey]}") / $(median <<<"${seconds[peer]}")")"
printf 'peak RSS: download %d KiB (curl %d KiB), journey %d KiB\n' \
  "$(largest <<<"${rss[ours-verified]}")" "$(largest <<<"${rss[curl]}")" "$(largest <<<"${rss[journey]}")"
