#!/bin/sh
# Runs the same jobs with the ffmpeg CLI and with vorlix-bench, side by side
# and several times each, on a clip made here: a stream copy, an H.264/AAC
# MP4 at 2000 kbit/s, the clip scaled to 640x360 in MPEG-4/MP3 AVI, and an
# audio-only MP3. Prints per job the ratios (vorlix / ffmpeg) of the median
# wall times and of the median peak memory, and as the last line the worst
# wall-time ratio.
# Usage: bench/compare.sh [path/to/vorlix-bench] [seconds of clip] [runs]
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
runs=${3:-5}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ffmpeg -nostdin -y -loglevel error \
  -f lavfi -i "testsrc2=size=1280x720:rate=30:duration=$length" \
  -f lavfi -i "sine=frequency=440:duration=$length" \
  -c:v libx264 -preset ultrafast -g 60 -pix_fmt yuv420p -c:a aac -b:a 128k -shortest "$work/clip.mp4"
clip="$work/clip.mp4"

# Each job: a name, the output's extension, the ffmpeg arguments and the
# vorlix-bench arguments for the same conversion (codecs, bit rates, sizes;
# both leave the thread counts to the codecs).
jobs="copy h264_aac_mp4 mpeg4_mp3_avi mp3_audio"
ext() {
  case $1 in
    copy) echo mkv ;; h264_aac_mp4) echo mp4 ;; mpeg4_mp3_avi) echo avi ;; mp3_audio) echo mp3 ;;
  esac
}
ffmpeg_args() {
  case $1 in
    copy) echo "-map 0 -c copy" ;;
    h264_aac_mp4) echo "-c:v libx264 -b:v 2000k -c:a aac -b:a 128k" ;;
    mpeg4_mp3_avi) echo "-s 640x360 -c:v mpeg4 -b:v 1000k -c:a libmp3lame -b:a 128k" ;;
    mp3_audio) echo "-vn -c:a libmp3lame -b:a 128k" ;;
  esac
}
vorlix_args() {
  case $1 in
    copy) echo "--copy" ;;
    h264_aac_mp4) echo "--vcodec libx264 --vb 2000 --acodec aac --ab 128" ;;
    mpeg4_mp3_avi) echo "--size 640x360 --vcodec mpeg4 --vb 1000 --acodec libmp3lame --ab 128" ;;
    mp3_audio) echo "--vn --acodec libmp3lame --ab 128" ;;
  esac
}

# measure and median
. "$here/bench/measure.sh"

r=0
while [ "$r" -lt "$runs" ]; do
  r=$((r + 1))
  for job in $jobs; do
    e=$(ext "$job")
    # shellcheck disable=SC2046
    measure "$work/$job.ffmpeg" ffmpeg -nostdin -y -loglevel error -i "$clip" $(ffmpeg_args "$job") "$work/f.$e"
    # shellcheck disable=SC2046
    measure "$work/$job.vorlix" "$bench" -i "$clip" -o "$work/v.$e" $(vorlix_args "$job")
  done
done

worst=0
for job in $jobs; do
  fs=$(cut -d' ' -f1 "$work/$job.ffmpeg" | median)
  fm=$(cut -d' ' -f2 "$work/$job.ffmpeg" | median)
  vs=$(cut -d' ' -f1 "$work/$job.vorlix" | median)
  vm=$(cut -d' ' -f2 "$work/$job.vorlix" | median)
  ratio=$(awk -v a="$vs" -v b="$fs" 'BEGIN { printf "%.3f", a / b }')
  mratio=$(awk -v a="$vm" -v b="$fm" 'BEGIN { printf "%.3f", a / b }')
  echo "$job: ffmpeg ${fs}s ${fm}kB, vorlix ${vs}s ${vm}kB, wall ratio $ratio, memory ratio $mratio"
  worst=$(awk -v a="$ratio" -v b="$worst" 'BEGIN { print (a > b) ? a : b }')
done
echo "$worst"
