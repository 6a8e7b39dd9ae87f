#!/bin/sh
# Runs the same stream copy with the ffmpeg CLI and with vorlix-bench on a
# clip made here, and prints the ratio of their wall times (vorlix / ffmpeg)
# as the last line.
# Usage: bench/compare.sh [path/to/vorlix-bench] [seconds of clip]
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
bench=${1:-}
if [ -z "$bench" ]; then
  for b in "$here"/build/release/bench/vorlix-bench "$here"/build/*/bench/vorlix-bench; do
    if [ -x "$b" ]; then bench=$b; break; fi
  done
fi
[ -n "$bench" ] && [ -x "$bench" ] || { echo "vorlix-bench not found; build it or pass its path" >&2; exit 2; }
length=${2:-30}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ffmpeg -nostdin -y -loglevel error \
  -f lavfi -i "testsrc2=size=1280x720:rate=30:duration=$length" \
  -f lavfi -i "sine=frequency=440:duration=$length" \
  -c:v libx264 -preset ultrafast -g 60 -pix_fmt yuv420p -c:a aac -b:a 128k -shortest "$work/clip.mp4"

now() { date +%s.%N; }
sub() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a - b }'; }

t0=$(now)
ffmpeg -nostdin -y -loglevel error -i "$work/clip.mp4" -map 0 -c copy "$work/ffmpeg.mkv"
t1=$(now)
ffmpeg_s=$(sub "$t1" "$t0")

json=$("$bench" -i "$work/clip.mp4" -o "$work/vorlix.mkv" --copy)
vorlix_s=$(echo "$json" | sed -n 's/.*"seconds":\([0-9.]*\).*/\1/p')

echo "ffmpeg:      ${ffmpeg_s}s"
echo "vorlix-bench: $json"
awk -v a="$vorlix_s" -v b="$ffmpeg_s" 'BEGIN { printf "%.3f\n", a / b }'
