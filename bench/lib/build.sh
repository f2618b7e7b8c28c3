# The benchmarks are left out of builds unless -DTARVINE_BUILD_BENCH=ON.
# Sourced by the bench scripts (needs $root): makes sure BUILD_DIR builds
# them, configuring a new tree (Ninja, RelWithDebInfo) or switching the
# option on in an existing one. Further arguments go to CMake.
#
#   configure_bench_build BUILD_DIR [CMAKE_ARGS...]
configure_bench_build() {
  local build_dir="$1"
  shift
  if [ ! -f "$build_dir/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVINE_BUILD_BENCH=ON "$@" >/dev/null
  elif ! grep -qx 'TARVINE_BUILD_BENCH:BOOL=ON' "$build_dir/CMakeCache.txt"; then
    cmake -S "$root" -B "$build_dir" -DTARVINE_BUILD_BENCH=ON "$@" >/dev/null
  fi
}
