#!/bin/sh
# Runs the main window's conversion (vorlix-window-bench, offscreen) against
# the engine alone (vorlix-bench) with the same built-in preset, in turn and
# several times each, on a 1080p clip made here. Prints per preset the median
# wall time and peak memory of both and the medians of the pair-by-pair
# ratios (window / engine).
# Usage: bench/window_bench.sh [folder holding both programs] [seconds of clip] [runs]
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$here/build/release/bench}
[ -x "$bin/vorlix-bench" ] && [ -x "$bin/vorlix-window-bench" ] ||
  { echo "vorlix-bench and vorlix-window-bench not found in $bin; build them or pass their folder" >&2; exit 2; }
length=${2:-5}
runs=${3:-7}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# measure and median
. "$here/bench/measure.sh"

ffmpeg -nostdin -y -loglevel error \
  -f lavfi -i "testsrc2=size=1920x1080:rate=30:duration=$length" \
  -f lavfi -i "sine=frequency=440:duration=$length" \
  -c:v libx264 -preset ultrafast -g 60 -pix_fmt yuv420p -c:a aac -b:a 128k -shortest "$work/clip.mp4"

# Each preset with the extension it gives its output (the window names the
# output itself, next to the clip, and removes it when done).
presets="98:mpeg 93:mp4"

for p in $presets; do
  n=${p%%:*}
  e=${p#*:}
  rm -f "$work/w" "$work/e"
  r=0
  while [ "$r" -lt "$runs" ]; do
    r=$((r + 1))
    measure "$work/w" "$bin/vorlix-window-bench" -i "$work/clip.mp4" --preset "$n"
    measure "$work/e" "$bin/vorlix-bench" -i "$work/clip.mp4" -o "$work/out.$e" --preset "$n"
  done
  ws=$(cut -d' ' -f1 "$work/w" | median)
  wm=$(cut -d' ' -f2 "$work/w" | median)
  es=$(cut -d' ' -f1 "$work/e" | median)
  em=$(cut -d' ' -f2 "$work/e" | median)
  wall=$(paste -d' ' "$work/w" "$work/e" | awk '{ printf "%.4f\n", $1 / $3 }' | median)
  mem=$(paste -d' ' "$work/w" "$work/e" | awk '{ printf "%.4f\n", $2 / $4 }' | median)
  echo "preset $n: window ${ws}s ${wm}kB, engine ${es}s ${em}kB, wall ratio $wall, memory ratio $mem"
done
