# Shell helpers of the benchmark scripts (sourced; they expect $work to be
# their scratch folder).

# Appends "seconds peak-kB" of one command to a file: the wall time from the
# clock (nanoseconds), the peak memory from time(1).
measure() {
  out=$1
  shift
  t0=$(date +%s%N)
  /usr/bin/time -f "%M" -o "$work/time" "$@" >/dev/null 2>"$work/stderr" ||
    { echo "failed: $*" >&2; cat "$work/stderr" >&2; exit 1; }
  t1=$(date +%s%N)
  echo "$(awk -v a="$t1" -v b="$t0" 'BEGIN { printf "%.4f", (a - b) / 1e9 }') $(cat "$work/time")" >>"$out"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
