#!/bin/sh
# Rebuilds a large H.264/AAC recording whose movie box is gone (a recording cut before it was
# finalised) from a short reference recording of the same settings, with
# `vl-bench repair-reference`, and compares the time with `cat` reading the same file (the
# file is read from the page cache in both cases). Peak memory is measured with /usr/bin/time.
# Prints {"mib","vl_seconds","vl_cpu_seconds","cat_seconds","ratio_to_cat","cpu_ratio_to_cat","vl_peak_mib","input_mib",
# "output_mib","frames","seconds"} (vl_cpu_seconds: user + system time of the rebuild; cpu_ratio_to_cat: that
# time over cat's wall time, the measure that a loaded machine disturbs least; vl_peak_mib counts
# the pages of the damaged file mapped while it is read, which stay the page cache's).
# Usage: bench/media_rebuild.sh [SIZE_MIB]   (default 400; VL_BENCH overrides the binary)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
bench=${VL_BENCH:-$root/build/bin/vl-bench}
size_mib=${1:-400}
[ -x "$bench" ] || { echo "vl-bench not found at $bench (build first)" >&2; exit 2; }
for tool in ffmpeg ffprobe /usr/bin/time; do
  command -v $tool >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/vl-media-rebuild.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
start_all=$(now)
q="-hide_banner -loglevel error -y"
x264="-c:v libx264 -preset ultrafast -g 50 -qp 8 -pix_fmt yuv420p"
noisy() { echo "testsrc2=size=1280x720:rate=25:duration=$1,noise=alls=30:allf=t"; }
# About 28 MiB per second of this video at these settings: the length follows the size.
seconds=$(( size_mib / 28 + 1 ))
ffmpeg $q -f lavfi -i "$(noisy 3)" -f lavfi -i sine=frequency=330:duration=3 $x264 -c:a aac -b:a 128k ref.mp4
ffmpeg $q -f lavfi -i "$(noisy $seconds)" -f lavfi -i sine=frequency=440:duration=$seconds $x264 \
  -c:a aac -b:a 128k full.mp4
# Cut the recording where its movie box begins (ffmpeg writes it last).
moov=$(grep -obUaP 'moov' full.mp4 | tail -1 | cut -d: -f1)
head -c $(( moov - 4 )) full.mp4 > cut.mp4
rm full.mp4
mkdir out
cat cut.mp4 > /dev/null
t0=$(now); cat cut.mp4 > /dev/null; t1=$(now)
cat_seconds=$(elapsed "$t0" "$t1")
t0=$(now)
/usr/bin/time -f '%M %U %S' -o rss.txt "$bench" repair-reference cut.mp4 --reference ref.mp4 --to out > outcome.json
t1=$(now)
vl_seconds=$(elapsed "$t0" "$t1")
out=$(ls out/*)
frames=$(ffprobe -v error -select_streams v:0 -show_entries stream=nb_frames -of csv=p=0 "$out")
awk -v mib="$(stat -c %s cut.mp4)" -v out="$(stat -c %s "$out")" -v vl="$vl_seconds" -v cat_s="$cat_seconds" \
  -v rss="$(cut -d' ' -f1 rss.txt)" -v cpu="$(awk '{ print $2 + $3 }' rss.txt)" -v frames="$frames" -v total="$(elapsed "$start_all" "$(now)")" 'BEGIN {
  printf "{\"mib\":%.1f,\"vl_seconds\":%.3f,\"vl_cpu_seconds\":%.2f,\"cat_seconds\":%.3f,\"ratio_to_cat\":%.1f,", \
    mib / 1048576, vl, cpu, cat_s, (cat_s > 0 ? vl / cat_s : 0)
  printf "\"cpu_ratio_to_cat\":%.1f,\"vl_peak_mib\":%.1f,", (cat_s > 0 ? cpu / cat_s : 0), rss / 1024
  printf "\"input_mib\":%.1f,\"output_mib\":%.1f,\"frames\":%d,\"seconds\":%.3f}\n", mib / 1048576, out / 1048576, frames, total
}'
