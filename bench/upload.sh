#!/usr/bin/env bash
# Upload throughput of the launcher's Uploader against `curl -F file=@...` on
# the same file and the same loopback sink, measured in the same run, and the
# peak resident memory of ours during the upload.
#
#   bench/upload.sh                  # 2 GiB file, best of 5 runs each
#   TARVINE_BENCH_UPLOAD_MIB=256 TARVINE_BENCH_RUNS=1 bench/upload.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/bench/lib/build.sh"
build="${TARVINE_BENCH_BUILD_DIR:-$root/build/bench}"
mib="${TARVINE_BENCH_UPLOAD_MIB:-2048}"
runs="${TARVINE_BENCH_RUNS:-5}"

configure_bench_build "$build"
cmake --build "$build" --target bench_upload -j2 >/dev/null
bench="$(find "$build" -name bench_upload -type f -perm -u+x | head -n1)"

work="$(mktemp -d /tmp/tarvine-upload-bench.XXXXXX)"
sink_pid=""
cleanup() {
  [ -n "$sink_pid" ] && kill "$sink_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

file="$work/Build.zip"
echo "making a ${mib} MiB file of random bytes..." >&2
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$file"
cat "$file" >/dev/null  # both tools read it from the page cache

# Both tools and the sink run at the same raised priority where allowed, so
# other work on the machine disturbs the comparison less.
prio=()
if nice -n -10 true 2>/dev/null; then prio=(nice -n -10); fi

"${prio[@]}" "$bench" sink "$work/port" >"$work/sink.log" &
sink_pid=$!
for _ in $(seq 100); do [ -f "$work/port" ] && break; sleep 0.05; done
url="http://127.0.0.1:$(cat "$work/port")"

now() { date +%s.%N; }
best_curl="" best_ours="" peak_kib=0
for run in $(seq "$runs"); do
  t0=$(now)
  "${prio[@]}" curl -sS -o /dev/null -H "X-Admin-Key: bench" -F "version=bench" -F "platform=macos" \
    -F "file=@$file;type=application/octet-stream" "$url/api/v1/builds/upload"
  t1=$(now)
  "${prio[@]}" "$bench" upload "$url" "$file" >"$work/ours.out"
  t2=$(now)
  curl_s=$(echo "$t1 - $t0" | bc -l)
  ours_s=$(echo "$t2 - $t1" | bc -l)
  kib=$(awk '/^peak_rss_kib/ {print $2}' "$work/ours.out")
  [ "$kib" -gt "$peak_kib" ] && peak_kib=$kib
  printf 'run %d: curl %.3f s, ours %.3f s, our peak RSS %d KiB\n' "$run" "$curl_s" "$ours_s" "$kib"
  if [ -z "$best_curl" ] || [ "$(echo "$curl_s < $best_curl" | bc -l)" = 1 ]; then best_curl=$curl_s; fi
  if [ -z "$best_ours" ] || [ "$(echo "$ours_s < $best_ours" | bc -l)" = 1 ]; then best_ours=$ours_s; fi
done

# Every request must have delivered at least the whole file.
size=$(stat -c %s "$file")
if awk -v size="$size" '/^received/ { if ($2 < size) bad = 1 } END { exit bad ? 0 : 1 }' "$work/sink.log"; then
  echo "a request delivered less than the file: $(cat "$work/sink.log")" >&2
  exit 1
fi

curl_rate=$(echo "$mib / $best_curl" | bc -l)
ours_rate=$(echo "$mib / $best_ours" | bc -l)
ratio=$(echo "$ours_rate / $curl_rate" | bc -l)
peak_mib=$(echo "$peak_kib / 1024" | bc -l)
printf 'upload of %d MiB to a loopback sink (best of %d):\n' "$mib" "$runs"
printf '  curl -F    %8.1f MiB/s\n' "$curl_rate"
printf '  launcher   %8.1f MiB/s\n' "$ours_rate"
printf '  ratio      %8.2f (launcher / curl; at least 0.90 wanted)\n' "$ratio"
printf '  peak RSS   %8.1f MiB (launcher; under 64 MiB wanted)\n' "$peak_mib"

ok=1
[ "$(echo "$ratio >= 0.9" | bc -l)" = 1 ] || ok=0
[ "$(echo "$peak_mib < 64" | bc -l)" = 1 ] || ok=0
[ "$ok" = 1 ] && echo "PASS" || { echo "FAIL"; exit 1; }
