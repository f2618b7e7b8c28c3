#!/usr/bin/env bash
# The cost of chunked updates: bytes fetched against bytes changed for several
# chunker settings, range merging, zstd levels, and the chunker's speed and
# memory (see bench/chunks_bench.cpp). Everything runs in memory.
#
#   bench/chunks.sh [BUILD_DIR] [--quick]      default build/test
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/bench/lib/build.sh"
build="${1:-$root/build/test}"
shift || true
configure_bench_build "$build"
cmake --build "$build" --target bench_chunks -j2 >/dev/null
exec "$build/bench/bench_chunks" "$@"
