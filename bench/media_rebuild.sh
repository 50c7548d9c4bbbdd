#!/bin/sh
# The reference rebuild of a camera-like recording whose movie box is gone (cut off, as when the
# camera lost power before it finalised the file), at several sizes, with our rebuild and our
# decode check timed apart.
#
# Input: a 1080p30 H.264 High recording at about 20 Mbit/s with B-frames and 48 kHz stereo AAC
# (a 10 s clip of noisy test pattern made by ffmpeg, about 25 MiB, joined to itself with
# `-c copy` 1, 4 and 16 times by default: 25 / 100 / 400 MiB), cut where its movie box begins;
# the reference is a 3 s recording of the same settings. Per size, three cases through
# bench/lib/paired.sh (the whole process, wall clock, in turn, medians of PAIRED_RUNS (default
# 5), both sides pinned to the same cores, PAIRED_CORES, default 0-5):
#   rebuild: `vl-bench repair-reference --no-decode` (the rebuild, its write, flush and
#     structure check; no decode) beside `ffmpeg -c copy` of the whole recording + sync, shown
#     as a reference only (it does the same reads and writes, not the search). untrunc, whose
#     work this is, is not packaged here and is not fetched: its known mark, 0.47 s per 400 MiB
#     on this machine, scaled with the size, is printed beside ours as the target.
#   check: `vl-bench decode-check` of our copy (the decode every frame of it gets in the
#     repair) against `ffmpeg -v error -f null` of the same copy, which must print nothing and
#     count every video frame.
#   whole: `vl-bench repair-reference` as a user runs it (rebuild and check) against ffmpeg's
#     decode of the copy; its goal is ours at most 1.5x untrunc's mark plus that decode.
# Ours must keep every video frame of the recording (its actions name them) in every run, and
# be Recovered when it decodes; after the runs its copy must decode with ffmpeg without a word,
# and every run's copy must have the same SHA-256.
# Prints the paired lines, one {"mib",...} line per size, then the closing line with the ratio
# last (the largest whole / (mark + decode) over the sizes; goal at most 1.5).
# Usage: bench/media_rebuild.sh [TIMES...]   (default 1 4 16; VL_BENCH overrides the binary)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
bench=${VL_BENCH:-$root/build/bin/vl-bench}
# The script works in its own scratch folder: a path given relative to here is made whole.
case $bench in /*) ;; *) bench=$PWD/$bench ;; esac
[ -x "$bench" ] || { echo "vl-bench not found at $bench (build first)" >&2; exit 2; }
for tool in ffmpeg ffprobe sha256sum taskset; do
  command -v $tool >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done
times_list=${*:-1 4 16}
work=$(mktemp -d "${TMPDIR:-/tmp}/vl-media-rebuild.XXXXXX")
trap 'rm -rf "$work"' EXIT
PAIRED_RUNS=${PAIRED_RUNS:-5}
. "$root/bench/lib/paired.sh"
cores=${PAIRED_CORES:-0-5}
untrunc_mark_400=0.47  # seconds for 400 MiB
cd "$work"
q="-hide_banner -loglevel error -y"
camera() {  # camera SECONDS TONE OUT
  taskset -c "$cores" ffmpeg $q -f lavfi -i "testsrc2=size=1920x1080:rate=30:duration=$1,noise=alls=12:allf=t" \
    -f lavfi -i "sine=frequency=$2:sample_rate=48000:duration=$1" -c:v libx264 -preset veryfast -profile:v high \
    -bf 3 -b:v 20M -maxrate 20M -bufsize 20M -g 30 -pix_fmt yuv420p -c:a aac -b:a 128k -ac 2 "$3" </dev/null
}
camera 10 440 clip.mp4
camera 3 330 ref.mp4

ok_frames=true; same_all=true; clean_all=true; worst=null; lines=""
for n in $times_list; do
  : > list.txt
  i=0; while [ $i -lt "$n" ]; do echo "file 'clip.mp4'" >> list.txt; i=$((i + 1)); done
  ffmpeg $q -f concat -safe 0 -i list.txt -c copy full.mp4 </dev/null
  expected=$(ffprobe -v error -select_streams v:0 -show_entries stream=nb_frames -of csv=p=0 full.mp4)
  # Cut the recording where its movie box begins (ffmpeg writes it last).
  moov=$(grep -obUaP 'moov' full.mp4 | tail -1 | cut -d: -f1)
  head -c $(( moov - 4 )) full.mp4 > cut.mp4
  mib=$(awk -v b="$(stat -c %s cut.mp4)" 'BEGIN { printf "%.0f", b / 1048576 }')
  mark=$(awk -v m="$untrunc_mark_400" -v b="$(stat -c %s cut.mp4)" 'BEGIN { printf "%.3f", m * b / (400 * 1048576) }')
  rm -f hashes.txt; rm -rf out && mkdir out

  prepare() {  # every side starts from a warm page cache and no output of its own
    rm -f peer.mp4 peer_decode.txt peer_progress.txt; sync
    cat cut.mp4 ref.mp4 full.mp4 > /dev/null
    if [ "$1" = ours ]; then
      for f in out/*; do [ -f "$f" ] && sha256sum "$f" | cut -d' ' -f1 >> hashes.txt; done
      rm -rf out && mkdir out
    fi
  }
  kept_every_frame() { grep -q "\"mp4.video_frames_recovered:$expected\"" outcome.json; }
  ours_rebuild() {
    taskset -c "$cores" "$bench" repair-reference cut.mp4 --reference ref.mp4 --to out --no-decode > outcome.json &&
      kept_every_frame
  }
  ours_whole() {
    taskset -c "$cores" "$bench" repair-reference cut.mp4 --reference ref.mp4 --to out > outcome.json &&
      kept_every_frame && grep -q '"outcome":"Recovered"' outcome.json
  }
  peer_copy() {
    taskset -c "$cores" ffmpeg $q -i full.mp4 -c copy peer.mp4 && taskset -c "$cores" sync peer.mp4
  }
  # The check's sides read the copy the rebuild runs made (kept.mp4).
  prepare_check() { sync; cat kept.mp4 > /dev/null; }
  ours_check() {
    taskset -c "$cores" "$bench" decode-check kept.mp4 > check.json &&
      grep -q '"status":"Validated"' check.json && grep -q "media.frames_decoded:video $expected frame" check.json
  }
  peer_decode() {
    taskset -c "$cores" ffmpeg -hide_banner -v error -progress peer_progress.txt -i kept.mp4 -f null - 2> peer_decode.txt &&
      [ ! -s peer_decode.txt ] && [ "$(grep '^frame=' peer_progress.txt | tail -1)" = "frame=$expected" ]
  }

  PAIRED_PREPARE=prepare PAIRED_REFERENCE=1 paired "rebuild $mib MiB" ours_rebuild peer_copy "ffmpeg -c copy + sync (reference)"
  rebuild_s=$paired_ours
  out_file=$(ls out/* 2>/dev/null | head -1 || true)
  [ -n "$out_file" ] || { ours_rebuild || true; out_file=$(ls out/* | head -1); }
  cp "$out_file" kept.mp4
  PAIRED_PREPARE=prepare_check PAIRED_REFERENCE= paired "check $mib MiB" ours_check peer_decode "ffmpeg decode of the copy"
  check_s=$paired_ours; decode_s=$paired_peer
  PAIRED_PREPARE=prepare PAIRED_REFERENCE=1 paired "whole $mib MiB" ours_whole peer_decode "ffmpeg decode of the copy"
  whole_s=$paired_ours
  # After the runs: the copy of the last run whole, decoded clean, the same in every run.
  out_file=$(ls out/* 2>/dev/null | head -1 || true)
  [ -n "$out_file" ] && sha256sum "$out_file" | cut -d' ' -f1 >> hashes.txt
  sha256sum kept.mp4 | cut -d' ' -f1 >> hashes.txt
  frames=$(ffprobe -v error -select_streams v:0 -show_entries stream=nb_frames -of csv=p=0 kept.mp4)
  decode=$(ffmpeg -v error -i kept.mp4 -f null - 2>&1 | head -c 2000)
  same=$( [ "$(sort -u hashes.txt | wc -l)" -eq 1 ] && echo true || echo false)
  clean=$( [ -z "$decode" ] && echo true || echo false)
  [ "$same" = true ] || same_all=false
  [ "$clean" = true ] || clean_all=false
  [ "${frames:-0}" = "$expected" ] || ok_frames=false
  ratio=$(awk -v w="$whole_s" -v m="$mark" -v d="$decode_s" 'BEGIN {
    if (w == "null" || d == "null") print "null"; else printf "%.3f", w / (m + d) }')
  [ "$ratio" = null ] && worst=fail
  if [ "$worst" != fail ] && [ "$ratio" != null ]; then
    worst=$(awk -v a="$worst" -v b="$ratio" 'BEGIN { if (a == "null" || b + 0 > a + 0) print b; else print a }')
  fi
  line=$(printf '{"mib":%s,"frames":%s,"expected_frames":%s,"decode_clean":%s,"same_copies":%s,"rebuild_seconds":%s,"untrunc_mark_seconds":%s,"rebuild_vs_mark":%s,"check_seconds":%s,"ffmpeg_decode_seconds":%s,"whole_seconds":%s,"whole_vs_mark_plus_decode":%s}' \
    "$mib" "${frames:-0}" "$expected" "$clean" "$same" "$rebuild_s" "$mark" \
    "$(awk -v r="$rebuild_s" -v m="$mark" 'BEGIN { if (r == "null") print "null"; else printf "%.3f", r / m }')" \
    "$check_s" "$decode_s" "$whole_s" "$ratio")
  echo "$line"
  lines="$lines,\"$mib\":$ratio"
  rm -f full.mp4 cut.mp4 kept.mp4 peer.mp4; rm -rf out
done
met=true
[ "$worst" != fail ] && [ "$worst" != null ] && awk -v w="$worst" 'BEGIN { exit !(w <= 1.5) }' || met=false
[ "$ok_frames" = true ] && [ "$same_all" = true ] && [ "$clean_all" = true ] || met=false
printf '{"ratios_by_mib":{%s},"frames_kept":%s,"same_copies":%s,"decode_clean":%s,"goal":1.5,"goal_text":"the whole repair (rebuild and full decode) at most 1.5x untrunc'"'"'s mark plus ffmpeg'"'"'s decode of the copy","goal_met":%s,"load":"%s","ratio":%s}\n' \
  "${lines#,}" "$ok_frames" "$same_all" "$clean_all" "$met" "$(cut -d' ' -f1-3 /proc/loadavg)" "$worst"
