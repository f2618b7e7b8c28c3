# Download throughput by curl on loopback, for benchmarks that compare two
# servers on the same bytes. Sourced by the bench scripts.
#
#   download_speed URL                  bytes per second of one download to /dev/null
#   alternate_downloads ROUNDS URL_A URL_B
#       downloads each ROUNDS times, alternately, A first in odd rounds and B
#       first in even ones (so neither always follows the other); prints each
#       round to stderr and "MEDIAN_A MEDIAN_B BEST_A BEST_B" (bytes per second)
#   median_of NUMBERS...   best_of NUMBERS...
download_speed() { curl -sS -o /dev/null -w '%{speed_download}' "$1"; }

best_of() { printf '%s\n' "$@" | sort -g | tail -1; }

median_of() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%.0f\n", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

alternate_downloads() {
  local rounds="$1" url_a="$2" url_b="$3" round a b
  local -a as=() bs=()
  for round in $(seq "$rounds"); do
    if (( round % 2 )); then a=$(download_speed "$url_a"); b=$(download_speed "$url_b")
    else b=$(download_speed "$url_b"); a=$(download_speed "$url_a"); fi
    as+=("$a") bs+=("$b")
    awk -v r="$round" -v a="$a" -v b="$b" 'BEGIN { printf "  round %d: %.0f and %.0f MiB/s\n", r, a / 1048576, b / 1048576 }' >&2
  done
  echo "$(median_of "${as[@]}") $(median_of "${bs[@]}") $(best_of "${as[@]}") $(best_of "${bs[@]}")"
}
