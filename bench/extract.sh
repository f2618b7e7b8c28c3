#!/usr/bin/env bash
# Extraction speed and memory against bsdtar and unzip on the same archive,
# measured alternately in the same run.
#
#   bench/extract.sh [BUILD_DIR]      default build/extract
#
# Environment: SCALE (archive size, 1.0 is about 2 GiB), ROUNDS (default 3),
# WORK (default /tmp/tarvine-bench-extract), KEEP=1 keeps the archive for the
# next run, BENCH_EXTRACT (a prebuilt bench_extract to use instead of building).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/bench/lib/build.sh"
build="${1:-$root/build/extract}"
work="${WORK:-/tmp/tarvine-bench-extract}"
rounds="${ROUNDS:-3}"
scale="${SCALE:-1.0}"

for tool in bsdtar unzip /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

bench="${BENCH_EXTRACT:-}"
if [ -z "$bench" ]; then
  configure_bench_build "$build"
  cmake --build "$build" --target bench_extract -j2 >/dev/null
  bench="$build/bench/bench_extract"
fi

mkdir -p "$work"
archive="$work/build-$scale.zip"
cleanup() {
  rm -rf "$work/out" "$work/check"
  [ "${KEEP:-0}" = 1 ] || rm -rf "$work"
}
trap cleanup EXIT

if [ ! -s "$archive" ]; then
  echo "making the archive (once) ..." >&2
  "$bench" make "$archive.tmp" "$scale"
  mv "$archive.tmp" "$archive"
fi
entries=$(unzip -Z1 "$archive" | wc -l)
echo "archive: $(du -h "$archive" | cut -f1), $entries entries, $(unzip -Zt "$archive" | sed 's/.*files, //')"

declare -A seconds rss
run() {  # run TOOL: extracts into $work/out, appends elapsed seconds and peak RSS
  local tool=$1
  rm -rf "$work/out"
  mkdir -p "$work/out"
  sync
  local cmd
  case $tool in
    bsdtar) cmd=(bsdtar -xf "$archive" -C "$work/out") ;;
    unzip) cmd=(unzip -q -o "$archive" -d "$work/out") ;;
    ours) cmd=("$bench" extract "$archive" "$work/out") ;;
  esac
  /usr/bin/time -f "%e %M" -o "$work/time" "${cmd[@]}" >/dev/null
  read -r s kb <"$work/time"
  seconds[$tool]+="$s "
  rss[$tool]+="$kb "
  printf '  %-7s %7.2f s  %7d KiB peak RSS\n' "$tool" "$s" "$kb"
}

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
largest() { tr ' ' '\n' | grep -v '^$' | sort -g | tail -1; }

for ((r = 1; r <= rounds; r++)); do
  echo "round $r"
  # Rotate the order so no tool always runs right after another's writeback.
  case $((r % 3)) in
    1) order=(bsdtar unzip ours) ;;
    2) order=(ours bsdtar unzip) ;;
    0) order=(unzip ours bsdtar) ;;
  esac
  for tool in "${order[@]}"; do
    run "$tool"
    if [ "$r" = 1 ] && [ "$tool" = ours ]; then
      # Same bytes as the peer tool wrote.
      mkdir -p "$work/check"
      bsdtar -xf "$archive" -C "$work/check"
      diff -r -q "$work/check" "$work/out" >/dev/null || { echo "output differs from bsdtar's" >&2; exit 1; }
      rm -rf "$work/check"
    fi
  done
done
rm -rf "$work/out"

ours=$(echo "${seconds[ours]}" | median)
bsd=$(echo "${seconds[bsdtar]}" | median)
unz=$(echo "${seconds[unzip]}" | median)
echo
printf 'median seconds: ours %s, bsdtar %s, unzip %s\n' "$ours" "$bsd" "$unz"
printf 'peak RSS KiB:   ours %s, bsdtar %s, unzip %s\n' "$(echo "${rss[ours]}" | largest)" \
  "$(echo "${rss[bsdtar]}" | largest)" "$(echo "${rss[unzip]}" | largest)"
awk -v o="$ours" -v b="$bsd" -v u="$unz" 'BEGIN {
  printf "speed ratio vs bsdtar -xf: %.2f (above 1: ours is faster)\n", b / o
  printf "speed ratio vs unzip -q:   %.2f\n", u / o
}'
