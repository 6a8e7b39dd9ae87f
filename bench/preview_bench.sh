#!/bin/sh
# Measures how long the preview takes to show the exact frame at a random
# slider time in a 60 s 1080p H.264 clip (testsrc2, 25 frames a second),
# once with key frames 10 s apart (-g 250) and once 2 s apart (-g 50). The
# clips are made here. Prints vorlix-preview-bench's JSON line per clip, the
# wall time ffmpeg's command takes for the same exact-frame seek as a gauge
# of the machine's load, and one summary line per clip against the targets
# (10 s key frames: 200 ms, 2 s: 70 ms). The clip with key frames 10 s apart
# is also timed copied into a transport stream, and as MPEG-2 in a program
# stream beside the same pictures copied into MP4: containers sought by
# position, against a target of 3 times the MP4's median.
# Usage: bench/preview_bench.sh [path/to/vorlix-preview-bench] [positions] [folder to keep the clips in]
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
bench=${1:-}
if [ -z "$bench" ]; then
  for b in "$here"/build/release/bench/vorlix-preview-bench "$here"/build/*/bench/vorlix-preview-bench; do
    if [ -x "$b" ]; then bench=$b; break; fi
  done
fi
[ -n "$bench" ] && [ -x "$bench" ] || { echo "vorlix-preview-bench not found; build it or pass its path" >&2; exit 2; }
positions=${2:-40}
if [ -n "${3:-}" ]; then
  work=$3
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
field() { sed -n "s/.*\"$1\":\([0-9.]*\).*/\1/p"; }

for gop in 250 50; do
  clip="$work/keys$gop.mp4"
  [ -s "$clip" ] || ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=60 \
    -c:v libx264 -g "$gop" -pix_fmt yuv420p "$clip"
  line=$("$bench" "$clip" "$positions" 2>/dev/null)
  echo "$line"

  # ffmpeg's command at ten random times, start-up included.
  : >"$work/ffmpeg.times"
  i=0
  while [ "$i" -lt 10 ]; do
    i=$((i + 1))
    at=$(awk -v s="$i" 'BEGIN { srand(s); printf "%.3f", rand() * 59.9 }')
    t0=$(date +%s%N)
    ffmpeg -nostdin -loglevel error -ss "$at" -i "$clip" -frames:v 1 -f null - </dev/null
    t1=$(date +%s%N)
    echo $(((t1 - t0) / 1000000)) >>"$work/ffmpeg.times"
  done

  target=$([ "$gop" = 250 ] && echo 200 || echo 70)
  echo "key frames every $((gop / 25)) s: median $(echo "$line" | field median_ms) ms, max $(echo "$line" | field max_ms) ms" \
    "(target $target ms); slider steps median $(echo "$line" | field step_median_ms) ms;" \
    "ffmpeg command median $(median <"$work/ffmpeg.times") ms; load $(cut -d' ' -f1 /proc/loadavg)"
done

# The median of a clip sought by position against that of the same pictures in MP4.
versus() {
  other=$("$bench" "$1" "$positions" 2>/dev/null)
  mp4=$("$bench" "$2" "$positions" 2>/dev/null)
  echo "$other"
  echo "$mp4"
  awk -v name="$3" -v a="$(echo "$other" | field median_ms)" -v b="$(echo "$mp4" | field median_ms)" \
    'BEGIN { printf "%s: median %s ms against %s ms in MP4, %.2f times (target at most 3)\n", name, a, b, a / b }'
}
ts="$work/keys250.ts"
[ -s "$ts" ] || ffmpeg -nostdin -y -loglevel error -i "$work/keys250.mp4" -c copy "$ts"
versus "$ts" "$work/keys250.mp4" "transport stream, key frames every 10 s"
ps="$work/keys250.mpg"
[ -s "$ps" ] || ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=60 \
  -c:v mpeg2video -g 250 -q:v 4 -f mpeg "$ps"
[ -s "$work/keys250_mpeg2.mp4" ] || ffmpeg -nostdin -y -loglevel error -i "$ps" -c copy "$work/keys250_mpeg2.mp4"
versus "$ps" "$work/keys250_mpeg2.mp4" "program stream (MPEG-2), key frames every 10 s"
