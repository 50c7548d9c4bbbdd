#!/bin/sh
# Rebuilds a large H.264/AAC recording whose movie box is gone (a recording cut before it was
# finalised) from a short reference recording of the same settings, with
# `vl-bench repair-reference`, against what a user can do here without untrunc (not packaged):
# `ffmpeg -c copy` of the same recording whole (before it was cut) into a new file, flushed
# with `sync` as ours flushes its copy, then a full decode of that copy (`ffmpeg -v error -f
# null`) that must print nothing and count every video frame. Both inputs are read from the
# page cache. Both sides through bench/lib/paired.sh: the whole process, wall clock, in turn,
# medians of PAIRED_RUNS (at least 3), both pinned to the same cores (PAIRED_CORES, default
# 0-5). Ours must answer "Recovered" in every run; after the runs its last
# copy must hold every video frame of the recording and decode with `ffmpeg -v error` without a
# word, and every run's copy must have the same SHA-256. One more run of ours under
# /usr/bin/time gives its peak resident size (which counts the pages of the two inputs mapped
# while they are read: page cache, not the program's own memory).
# Another run, sampled every 10 ms, gives its peak anonymous memory and peak of mapped file pages.
# Prints the paired line, then {"mib","frames","expected_frames","decode_clean","same_copies",
# "vl_peak_mib","vl_peak_anon_mib","vl_peak_file_mib","output_mib","load"}, then the closing
# line with the ratio last (ours / the remux and decode; goal at most 1.0).
# Usage: bench/media_rebuild.sh [SIZE_MIB]   (default 400; VL_BENCH overrides the binary)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
bench=${VL_BENCH:-$root/build/bin/vl-bench}
# The script works in its own scratch folder: a path given relative to here is made whole.
case $bench in /*) ;; *) bench=$PWD/$bench ;; esac
size_mib=${1:-400}
[ -x "$bench" ] || { echo "vl-bench not found at $bench (build first)" >&2; exit 2; }
for tool in ffmpeg ffprobe sha256sum taskset /usr/bin/time; do
  command -v $tool >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/vl-media-rebuild.XXXXXX")
trap 'rm -rf "$work"' EXIT
. "$root/bench/lib/paired.sh"
cores=${PAIRED_CORES:-0-5}
cd "$work"
q="-hide_banner -loglevel error -y"
x264="-c:v libx264 -preset ultrafast -g 50 -qp 8 -pix_fmt yuv420p"
noisy() { echo "testsrc2=size=1280x720:rate=25:duration=$1,noise=alls=30:allf=t"; }
# About 28 MiB per second of this video at these settings: the length follows the size.
seconds=$(( size_mib / 28 + 1 ))
ffmpeg $q -f lavfi -i "$(noisy 3)" -f lavfi -i sine=frequency=330:duration=3 $x264 -c:a aac -b:a 128k ref.mp4 </dev/null
ffmpeg $q -f lavfi -i "$(noisy $seconds)" -f lavfi -i sine=frequency=440:duration=$seconds $x264 \
  -c:a aac -b:a 128k full.mp4 </dev/null
expected=$(ffprobe -v error -select_streams v:0 -show_entries stream=nb_frames -of csv=p=0 full.mp4)
# Cut the recording where its movie box begins (ffmpeg writes it last).
moov=$(grep -obUaP 'moov' full.mp4 | tail -1 | cut -d: -f1)
head -c $(( moov - 4 )) full.mp4 > cut.mp4
mkdir out

run=0
prepare() {  # the side about to run starts from an empty output folder and a warm page cache
  rm -f peer.mp4 peer_decode.txt peer_progress.txt; sync
  cat cut.mp4 ref.mp4 full.mp4 > /dev/null
  if [ "$1" = ours ]; then
    # The copy of the run before, kept by its hash only.
    for f in out/*; do [ -f "$f" ] && sha256sum "$f" | cut -d' ' -f1 >> hashes.txt; done
    rm -rf out && mkdir out
  fi
}
ours() {
  taskset -c "$cores" "$bench" repair-reference cut.mp4 --reference ref.mp4 --to out > outcome.json || return 1
  grep -q '"outcome":"Recovered"' outcome.json
}
peer() {
  taskset -c "$cores" ffmpeg -hide_banner -loglevel error -y -i full.mp4 -c copy peer.mp4 &&
    taskset -c "$cores" sync peer.mp4 &&
    taskset -c "$cores" ffmpeg -hide_banner -v error -progress peer_progress.txt -i peer.mp4 -f null - 2> peer_decode.txt &&
    [ ! -s peer_decode.txt ] && [ "$(grep '^frame=' peer_progress.txt | tail -1)" = "frame=$expected" ]
}
PAIRED_PREPARE=prepare
paired "cut.mp4 ($size_mib MiB)" ours peer "ffmpeg -c copy + sync + ffmpeg decode"
out_file=$(ls out/* 2>/dev/null | head -1 || true)
[ -n "$out_file" ] || { rm -rf out; mkdir out; ours || true; out_file=$(ls out/* | head -1); }
sha256sum "$out_file" | cut -d' ' -f1 >> hashes.txt
frames=$(ffprobe -v error -select_streams v:0 -show_entries stream=nb_frames -of csv=p=0 "$out_file")
decode=$(ffmpeg -v error -i "$out_file" -f null - 2>&1 | head -c 2000)
same=$( [ "$(sort -u hashes.txt | wc -l)" -eq 1 ] && echo true || echo false)
decode_clean=$( [ -z "$decode" ] && echo true || echo false)
rm -rf out && mkdir out
/usr/bin/time -f '%M' -o rss.txt "$bench" repair-reference cut.mp4 --reference ref.mp4 --to out > /dev/null
# And one sampled every 10 ms: its peak anonymous memory (what the program itself holds) and
# its peak of mapped file pages (the windows of the mappings it reads).
rm -rf out && mkdir out
"$bench" repair-reference cut.mp4 --reference ref.mp4 --to out > /dev/null &
pid=$!; anon=0; file=0
while [ -r "/proc/$pid/status" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$pid/status" 2>/dev/null; do
  a=$(awk '/^RssAnon:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
  f=$(awk '/^RssFile:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
  [ "${a:-0}" -gt "$anon" ] && anon=$a
  [ "${f:-0}" -gt "$file" ] && file=$f
  sleep 0.01
done
wait "$pid" || true
awk -v mib="$(stat -c %s cut.mp4)" -v out="$(stat -c %s "$out_file" 2>/dev/null || stat -c %s out/*)" -v frames="${frames:-0}" \
  -v expected="${expected:-0}" -v clean="$decode_clean" -v same="$same" -v rss="$(cat rss.txt)" \
  -v anon="$anon" -v file="$file" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
  printf "{\"mib\":%.1f,\"frames\":%d,\"expected_frames\":%d,\"decode_clean\":%s,\"same_copies\":%s,", \
    mib / 1048576, frames, expected, clean, same
  printf "\"vl_peak_mib\":%.1f,\"vl_peak_anon_mib\":%.1f,\"vl_peak_file_mib\":%.1f,\"output_mib\":%.1f,", \
    rss / 1024, anon / 1024, file / 1024, out / 1048576
  printf "\"load\":\"%s\"}\n", load
}'
[ "$decode_clean" = true ] || paired_fail "our copy does not decode cleanly"
[ "$same" = true ] || paired_fail "our copies differ between runs"
[ "${frames:-0}" = "${expected:-x}" ] || paired_fail "our copy holds $frames of $expected video frames"
paired_summary 1.0 "the rebuild at most the time of a remux of the whole recording and a full decode of it"
