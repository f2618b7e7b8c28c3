#!/usr/bin/env bash
# What the launcher window costs while nobody uses it, under Xvfb:
#   CPU   of the launcher and every process it started (the WebKit web and
#         network processes), from utime + stime in /proc/PID/stat, over
#         MEASURE_SECONDS (default 10) once start-up has settled;
#   PSS   of the same processes, from /proc/PID/smaps_rollup;
# measured three times: the window shown, the window unmapped the way a
# window manager minimises it (X UnmapNotify, which GTK reads as iconified),
# and the window shown again. The peer, in the same run: headless Chromium
# showing the same page from nginx for the same time.
#
#   bench/window_idle.sh [BUILD_DIR]      default build/test; needs -DTARVINE_TEST_OVERRIDES=ON
# Environment: MEASURE_SECONDS (default 10), SETTLE (seconds after the page answered, default
# 25: past the 20 s after which the play view's ambient motion rests, see frontend/src/lib/rest.js).
set -euo pipefail
[ -n "${BENCH_TRACE:-}" ] && set -x
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/test}"
span="${MEASURE_SECONDS:-10}"
settle="${SETTLE:-25}"
launcher="$build/tarvine-launcher"
dist="$build/frontend-dist"

for tool in curl nginx chromium xvfb-run xwininfo python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
[ -x "$launcher" ] || { echo "no launcher at $launcher: build the tarvine-launcher target first" >&2; exit 1; }
[ -f "$dist/index.html" ] || { echo "no built page in $dist" >&2; exit 1; }

# shellcheck source=bench/lib/xvfb_session.sh
source "$root/bench/lib/xvfb_session.sh"
rerun_under_xvfb "$0" "$@"

work="$(mktemp -d /tmp/tarvine-bench-idle.XXXXXX)"
pids=()
nginx_pid=""
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=bench/lib/nginx.sh
source "$root/bench/lib/nginx.sh"

hz=$(getconf CLK_TCK)

# The process and all its descendants, found through the parent field of /proc/*/stat.
tree() {
  # cat skips processes that end while the list is read; awk would stop there.
  cat /proc/[0-9]*/stat 2>/dev/null | awk -v root="$1" '
    {
      pid = $1; line = $0; sub(/^[0-9]+ \(.*\) /, "", line); split(line, f, " ")
      parent[pid] = f[2]
    }
    END {
      keep[root] = 1; changed = 1
      while (changed) { changed = 0; for (p in parent) if (!(p in keep) && (parent[p] in keep)) { keep[p] = 1; changed = 1 } }
      for (p in keep) print p
    }'
}
# utime + stime in clock ticks, summed over the given processes.
ticks() {
  local total=0 p line
  for p in "$@"; do
    line=$(cat "/proc/$p/stat" 2>/dev/null) || continue
    line=${line##*) }
    # fields after the name: state is 1, utime 12, stime 13
    total=$(( total + $(awk '{print $12 + $13}' <<<"$line") ))
  done
  echo "$total"
}
pss_kb() {
  local total=0 p v
  for p in "$@"; do
    v=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
    total=$(( total + ${v:-0} ))
  done
  echo "$total"
}
names() { local p; for p in "$@"; do printf '%s ' "$(cat "/proc/$p/comm" 2>/dev/null)"; done; }
# "name PSS-KiB" for each process
pss_each() { local p; for p in "$@"; do printf '%s %d KiB; ' "$(cat "/proc/$p/comm" 2>/dev/null)" "$(pss_kb "$p")"; done; }

# CPU of the tree under $1 over $span seconds, as percent of one core.
cpu_percent() {
  local before after
  mapfile -t procs < <(tree "$1")
  before=$(ticks "${procs[@]}")
  sleep "$span"
  mapfile -t procs < <(tree "$1")
  after=$(ticks "${procs[@]}")
  awk -v t=$(( after - before )) -v hz="$hz" -v s="$span" 'BEGIN { printf "%.2f", 100 * t / hz / s }'
}

# X requests through libX11, so no extra tool is needed: unmap (what a window
# manager does to minimise) or map a window by id.
xwindow() {
  python3 - "$1" "$2" <<'PY'
import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
d = x.XOpenDisplay(None)
if not d: sys.exit("cannot open the display")
w = ctypes.c_ulong(int(sys.argv[2], 0))
(x.XUnmapWindow if sys.argv[1] == "unmap" else x.XMapWindow)(ctypes.c_void_p(d), w)
x.XFlush(ctypes.c_void_p(d))
x.XCloseDisplay(ctypes.c_void_p(d))
PY
}

# ---- the launcher window ------------------------------------------------------
home="$work/home"
mkdir -p "$home/Library/Application Support/Tarvine"
# A distribution server address that answers at once with a refusal, so the
# first check ends quickly and the page rests.
printf '{\n  "dist_server_url": "http://127.0.0.1:1/dist"\n}' >"$home/Library/Application Support/Tarvine/launcher.json"
trace="$work/trace"
HOME="$home" TARVINE_TEST_TRACE="$trace" "$launcher" >"$work/launcher.log" 2>&1 &
launcher_pid=$!; pids+=("$launcher_pid")
for _ in $(seq 600); do grep -qs '^answered CheckForUpdate$' "$trace" && break; sleep 0.05; done
grep -qs '^answered CheckForUpdate$' "$trace" || { cat "$work/launcher.log" >&2; echo "the page never checked for an update" >&2; exit 1; }
sleep "$settle"
window=$(xwininfo -root -tree | awk '/"Tarvine Launcher"/ {print $1; exit}')
[ -n "$window" ] || { echo "no launcher window found" >&2; exit 1; }

mapfile -t procs < <(tree "$launcher_pid")
echo "launcher processes: $(names "${procs[@]}")"
shown=$(cpu_percent "$launcher_pid")
pss_shown=$(pss_kb "${procs[@]}")
pss_detail=$(pss_each "${procs[@]}")
xwindow unmap "$window"
sleep 1
hidden=$(cpu_percent "$launcher_pid")
xwindow map "$window"
sleep 1
again=$(cpu_percent "$launcher_pid")
mapfile -t procs < <(tree "$launcher_pid")
pss_again=$(pss_kb "${procs[@]}")
kill -TERM "$launcher_pid"; wait "$launcher_pid" 2>/dev/null || true

# ---- the peer: the same page in headless Chromium ------------------------------
start_nginx "$dist" /index.html
chromium --headless --no-sandbox --disable-gpu --disable-background-networking --disable-component-update \
  --disable-sync --window-size=1100,680 --user-data-dir="$work/chromium" \
  "http://127.0.0.1:$nginx_port/index.html" >/dev/null 2>&1 &
chromium_pid=$!; pids+=("$chromium_pid")
sleep $(( settle + 2 ))
mapfile -t procs < <(tree "$chromium_pid")
peer=$(cpu_percent "$chromium_pid")
pss_peer=$(pss_kb "${procs[@]}")
kill -TERM "$chromium_pid"; wait "$chromium_pid" 2>/dev/null || true

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "n/a" }'; }
echo "idle over ${span} s (percent of one core; PSS of the whole process tree)"
printf 'window shown:            CPU %6s %%   PSS %7d KiB\n' "$shown" "$pss_shown"
printf '                         %s\n' "$pss_detail"
printf 'window minimised:        CPU %6s %%\n' "$hidden"
printf 'window shown again:      CPU %6s %%   PSS %7d KiB\n' "$again" "$pss_again"
printf 'headless Chromium, same page: CPU %6s %%   PSS %7d KiB   ratio shown/peer: CPU %s, PSS %s\n' \
  "$peer" "$pss_peer" "$(ratio "$shown" "$peer")" "$(ratio "$pss_shown" "$pss_peer")"
