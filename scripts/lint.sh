#!/usr/bin/env bash
# Checks the names in the C++ sources against the convention in .clang-tidy
# (the README's "Names"). Not part of the test command.
#   scripts/lint.sh                 every .cpp under src/ and tools/
#   scripts/lint.sh FILE...         those files only
# Prints each finding once (a header is seen by every file that includes it)
# and exits 1 when there is any. Installs Debian's clang-tidy 19 on first use:
# the clang-tidy of Debian's default clang (14) cannot read GCC 12's
# <expected>, on which every Result depends.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TARVINE_LINT_BUILD_DIR:-$root/build/lint}"
tidy=clang-tidy-19

"$root/scripts/install-deps.sh" "$tidy" >&2

# Configuring writes the compile commands and the generated headers; nothing
# needs to be built.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARVINE_TEST_OVERRIDES=ON -DTARVINE_BUILD_TESTS=OFF >/dev/null

if (($#)); then
  files=("$@")
else
  mapfile -t files < <(cd "$root" && git ls-files 'src/*.cpp' 'tools/*.cpp' | sed "s|^|$root/|")
fi

jobs="${TARVINE_LINT_JOBS:-$(nproc)}"
findings="$(printf '%s\0' "${files[@]}" |
  xargs -0 -n 1 -P "$jobs" "$tidy" -p "$build" --quiet 2>/dev/null |
  grep -E ': (warning|error): ' | sed "s|^$root/||" | sort -u | sort -t: -k1,1 -k2,2n -k3,3n || true)"
if [ -n "$findings" ]; then
  printf '%s\n' "$findings"
  echo "$(printf '%s\n' "$findings" | wc -l) finding(s)" >&2
  exit 1
fi
echo "no findings" >&2
