#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, AddressSanitizer + UndefinedBehavior-
# Sanitizer) into build/fuzz and runs them on their corpora.
#   scripts/fuzz.sh                   every harness, 60 seconds each
#   scripts/fuzz.sh TARGET [SECONDS]  one harness (e.g. multipart), or "all"
#   scripts/fuzz.sh --build           only build
# The working corpus of each harness grows in build/fuzz/corpus/TARGET, seeded
# from fuzz/corpus/TARGET and from build/fuzz/seeds/TARGET, which the seed
# programs (build/fuzz/seeders/*) write from the code itself; a crash leaves
# its input in build/fuzz/artifacts/TARGET.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TARVINE_FUZZ_BUILD_DIR:-$root/build/fuzz}"
cc="${TARVINE_FUZZ_CC:-clang-19}"
cxx="${TARVINE_FUZZ_CXX:-clang++-19}"

target="${1:-all}"
seconds="${2:-60}"

# A lock, so that several runs (CTest runs them side by side) build once.
mkdir -p "$build"
exec 9>"$build/.build-lock"
flock 9
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DTARVINE_FUZZ=ON -DTARVINE_BUILD_TESTS=OFF >/dev/null
fi
nice cmake --build "$build" --target fuzzers -j "${TARVINE_FUZZ_JOBS:-2}" >/dev/null
for seeder in "$build"/seeders/*; do
  if [ -x "$seeder" ]; then "$seeder" "$build/seeds"; fi
done
flock -u 9
[ "$target" = "--build" ] && exit 0

if [ "$target" = "all" ]; then
  targets=()
  for exe in "$build"/fuzzers/fuzz_*; do targets+=("$(basename "$exe" | sed 's/^fuzz_//')"); done
else
  targets=("$target")
fi

status=0
for name in "${targets[@]}"; do
  exe="$build/fuzzers/fuzz_$name"
  if [ ! -x "$exe" ]; then
    echo "no harness named $name" >&2
    exit 2
  fi
  work="$build/corpus/$name"
  artifacts="$build/artifacts/$name"
  mkdir -p "$work" "$artifacts"
  seeds=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds+=("$root/fuzz/corpus/$name")
  [ -d "$build/seeds/$name" ] && seeds+=("$build/seeds/$name")
  echo "== $name: ${seconds}s" >&2
  "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$work" "${seeds[@]}" 2>"$build/$name.log" || {
    status=1
    echo "== $name FAILED; its log: $build/$name.log" >&2
    tail -n 40 "$build/$name.log" >&2
    continue
  }
  grep -E "stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb" "$build/$name.log" >&2 || true
done
exit "$status"
