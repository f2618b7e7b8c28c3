#!/usr/bin/env bash
# Start-up time and idle memory of the launcher, against peers started the same
# way in the same run:
#   browser mode: process start -> first call answered over HTTP (curl), against
#                 nginx: process start -> the same page answered (curl);
#   window mode:  process start -> the page's first call answered in the web view
#                 (under Xvfb), against headless Chromium loading the same page
#                 from nginx until its DOM is dumped;
#   RSS at idle, a few seconds after start-up (window mode counts the WebKit
#   helper processes too).
#
#   bench/startup.sh [BUILD_DIR]      default build/test (as scripts/test.sh makes it);
#                                     the build needs -DTARVINE_TEST_OVERRIDES=ON
# Environment: ROUNDS (default 5).
set -euo pipefail
[ -n "${BENCH_TRACE:-}" ] && set -x
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/test}"
rounds="${ROUNDS:-5}"
launcher="$build/tarvine-launcher"
dist="$build/frontend-dist"

for tool in curl nginx chromium xvfb-run; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
[ -f "$build/build.ninja" ] ||
  cmake -S "$root" -B "$build" -G Ninja -DTARVINE_TEST_OVERRIDES=ON >/dev/null
cmake --build "$build" --target tarvine-launcher -j2 >/dev/null
[ -f "$dist/index.html" ] || { echo "no built page in $dist" >&2; exit 1; }

# shellcheck source=bench/lib/xvfb_session.sh
source "$root/bench/lib/xvfb_session.sh"
rerun_under_xvfb "$0" "$@"

work="$(mktemp -d /tmp/tarvine-bench-startup.XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
# A random high port; nginx fails loudly in the rare case it is taken.
free_port() { echo $(( 20000 + RANDOM % 30000 )); }
rss_kb() { awk '/^VmRSS:/ {v = $2} END {print v + 0}' "/proc/$1/status" 2>/dev/null || echo 0; }
tree_rss_kb() {  # the process and all its descendants
  local total=0 p
  for p in $1 $(pgrep -P "$1" 2>/dev/null) $(for c in $(pgrep -P "$1" 2>/dev/null); do pgrep -P "$c"; done); do
    total=$(( total + $(rss_kb "$p") ))
  done
  echo "$total"
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : int((a[NR/2]+a[NR/2+1])/2))}'; }

# ---- browser mode ------------------------------------------------------------
ours_browser=() ; peer_nginx=() ; rss_browser=() ; rss_nginx=()
for ((i = 0; i < rounds; i++)); do
  home="$work/home-b$i"; mkdir -p "$home"; rm -f "$work/url"
  start=$(now_ms)
  HOME="$home" DISPLAY= "$launcher" --serve >"$work/url" 2>/dev/null &
  pid=$!; pids+=("$pid")
  until [ -s "$work/url" ]; do sleep 0.002; done
  url=$(head -1 "$work/url"); base=${url%%/\?*}; token=${url##*token=}
  curl -sf -X POST "$base/bridge/call/GetPlatform?token=$token" -d '[]' >/dev/null
  ours_browser+=($(( $(now_ms) - start )))
  sleep 2; rss_browser+=("$(rss_kb "$pid")")
  kill -TERM "$pid"; wait "$pid" || true

  port=$(free_port)
  mkdir -p "$work/nginx/logs"
  cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1; daemon off; pid $work/nginx/pid; error_log $work/nginx/logs/error.log;
events { worker_connections 64; }
http { access_log off; server { listen 127.0.0.1:$port; root $dist; } }
EOF
  start=$(now_ms)
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  pid=$!; pids+=("$pid")
  until curl -sf "http://127.0.0.1:$port/index.html" >/dev/null; do sleep 0.002; done
  peer_nginx+=($(( $(now_ms) - start )))
  sleep 2; rss_nginx+=("$(tree_rss_kb "$pid")")
  kill -TERM "$pid"; wait "$pid" || true
done

# ---- window mode -------------------------------------------------------------
ours_window=() ; peer_chromium=() ; rss_window=()
port=$(free_port)
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1; daemon off; pid $work/nginx/pid; error_log $work/nginx/logs/error.log;
events { worker_connections 64; }
http { access_log off; server { listen 127.0.0.1:$port; root $dist; } }
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!; pids+=("$nginx_pid")
until curl -sf "http://127.0.0.1:$port/index.html" >/dev/null; do sleep 0.01; done
for ((i = 0; i < rounds; i++)); do
  home="$work/home-w$i"; mkdir -p "$home"
  trace="$home/trace"
  start=$(now_ms)
  HOME="$home" TARVINE_TEST_TRACE="$trace" "$launcher" >/dev/null 2>&1 &
  pid=$!; pids+=("$pid")
  until grep -qs '^answered GetPlatform$' "$trace"; do sleep 0.005; done
  ours_window+=($(( $(now_ms) - start )))
  sleep 3; rss_window+=("$(tree_rss_kb "$pid")")
  kill -TERM "$pid"; wait "$pid" || true

  start=$(now_ms)
  timeout 60 chromium --headless --no-sandbox --disable-gpu --user-data-dir="$work/chromium-$i" \
    --dump-dom "http://127.0.0.1:$port/index.html" >/dev/null 2>&1
  peer_chromium+=($(( $(now_ms) - start )))
done

m() { printf '%s\n' "$@" | median; }
ob=$(m "${ours_browser[@]}"); pn=$(m "${peer_nginx[@]}")
ow=$(m "${ours_window[@]}"); pc=$(m "${peer_chromium[@]}")
rb=$(m "${rss_browser[@]}"); rn=$(m "${rss_nginx[@]}"); rw=$(m "${rss_window[@]}")
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

echo "rounds: $rounds (medians)"
printf 'browser mode: start -> first call answered  %6d ms   nginx start -> page answered %6d ms   ratio %s\n' \
  "$ob" "$pn" "$(ratio "$ob" "$pn")"
printf 'window mode:  start -> first call answered  %6d ms   headless chromium page load  %6d ms   ratio %s\n' \
  "$ow" "$pc" "$(ratio "$ow" "$pc")"
printf 'RSS at idle:  browser mode %d KiB (nginx %d KiB, ratio %s); window with WebKit processes %d KiB\n' \
  "$rb" "$rn" "$(ratio "$rb" "$rn")" "$rw"
