#!/bin/sh
# Scrubbing in the main window against the preview's exact seek, on four
# kinds of file made here: HEVC 10-bit at 30 frames a second with a key frame
# each second, turned by its display matrix (a phone's clip); H.264 in
# Matroska with x264's default key-frame interval of 10 s (a movie); H.264
# with a variable frame rate, B-frames and gaps in its timing (a phone's
# clip); interlaced MPEG-2 in a transport stream (a TV recording). Each
# picture spells its number in bars across its middle and carries noise, so
# that it costs what a filmed picture costs to decode.
#
# Per file: vorlix-preview-bench's line (the exact seek's median move) and
# vorlix-window-bench --scrub's (the slider dragged at 60 events a second,
# then at rest), then one line against the targets: the longest stall at
# most 0.15 times the median move (and, beside it, the longest event the
# window's thread handled and its time on a core: the window's own work),
# pictures a second at least 0.8 times the
# key frames the drag passes a second, the settling at most 1.5 times the
# median move (and, beside it, against the time the preview takes to show
# the picture at rest itself), and the picture at rest the exact one at TO
# (as the preview bench shows it and as ffprobe's packet times give it).
#
# Usage: bench/scrub_bench.sh [folder of the programs] [folder to keep the clips in] [WIDTHxHEIGHT]
# OLD_BENCH=folder also runs that folder's vorlix-window-bench --scrub (a
# build before) on the same files.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$here/build/release/bench}
[ -x "$bin/vorlix-window-bench" ] && [ -x "$bin/vorlix-preview-bench" ] ||
  { echo "vorlix-window-bench and vorlix-preview-bench not found in $bin; build them or pass their folder" >&2; exit 2; }
if [ -n "${2:-}" ]; then
  work=$2
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
size=${3:-1920x1080}
w=${size%x*}
h=${size#*x}

field() { sed -n "s/.*\"$1\":\(-\{0,1\}[0-9.]*\).*/\1/p"; }

# Pictures of WxH at RATE for D seconds into OUT, encoded with the options
# after: noise over a test pattern, the picture's number in sixteen bars
# across the middle, then the filters of EXTRA (begun with a comma); INPUTS
# are other inputs, their streams mapped by the options after.
make() {
  out=$work/$1
  rate=$2
  d=$3
  extra=$4
  inputs=$5
  shift 5
  [ -s "$out" ] && return
  cat >"$work/graph" <<EOF
testsrc2=size=${w}x${h}:rate=$rate:d=$d,noise=alls=10:allf=t[n];
color=c=black:s=${w}x32:r=$rate:d=$d,format=gray,geq=lum='255*mod(floor(N/pow(2\\,floor(X*16/W)))\\,2)',format=yuv420p[b];
[n][b]overlay=0:(main_h-32)/2:shortest=1$extra[v]
EOF
  # shellcheck disable=SC2086
  ffmpeg -nostdin -y -loglevel error $inputs -filter_complex_script "$work/graph" -map '[v]' "$@" "$out"
}

make hevc10.mp4 30 40 "" "" -c:v libx265 -preset ultrafast -pix_fmt yuv420p10le \
  -x265-params keyint=30:min-keyint=30:scenecut=0:log-level=none -tag:v hvc1
# Turned a quarter by the track's display matrix, as a phone held upright.
[ -s "$work/hevc10_rotated.mp4" ] || python3 - "$work/hevc10.mp4" "$work/hevc10_rotated.mp4" <<'EOF'
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
at = data.find(b"tkhd") + 4 + 40
one = 1 << 16
for i, v in enumerate((0, -one, 0, one, 0, 0, 0, 0, 1 << 30)):
    struct.pack_into(">i", data, at + 4 * i, v)
open(sys.argv[2], "wb").write(data)
EOF
make movie.mkv 25 150 "" "" -c:v libx264 -preset veryfast -pix_fmt yuv420p
# Runs of nine pictures dropped (gaps in the timing), the times jittered.
make vfr.mp4 30 40 ",select='not(between(mod(n\\,47)\\,30\\,38))',setpts='PTS+0.4*sin(N)/30/TB'" "" \
  -fps_mode vfr -c:v libx264 -preset veryfast -bf 3 -g 30 -pix_fmt yuv420p
make tv.ts 25 60 "" "-f lavfi -i sine=d=60" -map 0:a -c:v mpeg2video -flags +ilme+ildct -top 1 \
  -b:v 15M -g 12 -bf 2 -c:a mp2 -shortest

# The exact picture at a time by ffprobe: the last packet that starts at or
# before it (the file's start added), and the key frames in (FROM, TO].
probe() {
  ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,flags -of csv=p=0 "$1" | sort -t, -k1 -g
}
start_of() { ffprobe -v error -show_entries format=start_time -of csv=p=0 "$1"; }

run() {
  file=$work/$1
  from=$2
  to=$3
  secs=$4
  pre=$("$bin/vorlix-preview-bench" "$file" 40 2>/dev/null)
  scrub=$("$bin/vorlix-window-bench" --scrub "$file" "$from" "$to" "$secs" 2>/dev/null)
  echo "$pre"
  echo "$scrub"
  if [ -n "${OLD_BENCH:-}" ]; then
    old=$("$OLD_BENCH/vorlix-window-bench" --scrub "$file" "$from" "$to" "$secs" 2>/dev/null || true)
    echo "before: $old"
  fi
  s=$(start_of "$file")
  probe "$file" >"$work/packets"
  keys=$(awk -F, -v a="$from" -v b="$to" -v s="$s" '$2 ~ /K/ && $1 > s + a && $1 <= s + b { n++ } END { print n + 0 }' "$work/packets")
  want=$(awk -F, -v t="$to" -v s="$s" '$1 <= s + t + 0.0000005 { w = $1 } END { printf "%f", w }' "$work/packets")
  awk -v name="$1" -v median="$(echo "$pre" | field median_ms)" -v stall="$(echo "$scrub" | field longest_stall_ms)" \
    -v event="$(echo "$scrub" | field longest_event_ms)" -v eventcpu="$(echo "$scrub" | field longest_event_cpu_ms)" \
    -v pps="$(echo "$scrub" | field pictures_per_s)" -v settle="$(echo "$scrub" | field settle_ms)" \
    -v drag="$(echo "$scrub" | field drag_s)" -v keys="$keys" -v frame="$(echo "$scrub" | field frame)" \
    -v exact="$(echo "$scrub" | field exact_frame)" -v bars="$(echo "$scrub" | field bars)" \
    -v ebars="$(echo "$scrub" | field exact_bars)" -v floor="$(echo "$scrub" | field exact_ms)" -v want="$want" 'BEGIN {
      kps = drag > 0 ? keys / drag : 0
      ok = stall <= 0.15 * median && pps >= 0.8 * kps && settle >= 0 && settle <= 1.5 * median && frame == exact && bars == ebars && (frame - want < 0.0000015 && want - frame < 0.0000015)
      verdict = ok ? "met" : "MISSED"
      ratio = kps > 0 ? pps / kps : 0
      atfloor = floor > 0 ? settle / floor : 0
      printf "%s: median move %.1f ms; stall %.1f ms (%.3f of it, target 0.15; the longest event %.1f ms, %.1f ms of it on a core); %.2f pictures/s for %.2f key frames/s (%.2f, target 0.8); settle %.1f ms (%.2f, target 1.5; %.2f of the %.1f ms the preview takes to show that picture); at rest %s (exact %s, ffprobe %s), bars %s (%s): %s\n", name, median, stall, stall / median, event, eventcpu, pps, kps, ratio, settle, settle / median, atfloor, floor, frame, exact, want, bars, ebars, verdict
    }'
}

# Each drag rests inside a key frame's interval, not on a key frame.
run hevc10_rotated.mp4 5 24.5 3
run movie.mkv 20 115.2 3
run vfr.mp4 3 22.4 3
run tv.ts 5 24.7 3
