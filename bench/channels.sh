#!/usr/bin/env bash
# Promotion and rollback of a release channel on a reference server holding
# 100 builds: the time per move, against `mv` of a manifest-sized file.
#
#   bench/channels.sh                 # 100 builds, 50 rounds
#   bench/channels.sh 300 20
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/bench/lib/build.sh"
build="${TARVINE_BENCH_BUILD_DIR:-$root/build/bench}"
configure_bench_build "$build"
cmake --build "$build" --target bench_channels -j2 >/dev/null
bench="$(find "$build" -name bench_channels -type f -perm -u+x | head -n1)"
# The server logs every move on standard error; only the figures matter here.
"$bench" "${1:-100}" "${2:-50}" 2> >(grep -v "^channel " >&2)
