#!/bin/sh
# Compares the decoders' check of AVI, MP4 and QuickTime files decoded in time intervals side
# by side with the same check of each file decoded whole, over many inputs made by ffmpeg: AVIs
# with MJPEG, MPEG-4 Part 2, H.264 and raw video (short and long GOPs, with and without
# B-frames) and PCM, MP3 or AC-3 audio or none; MP4 and QuickTime files with H.264 or MPEG-4
# Part 2 video and AAC audio or none; each in two lengths; then copies of them damaged in the
# middle (bytes overwritten at random, a run of zeros, a run of junk), which must be decoded
# whole and match; the copies `vl-bench repair` makes of index-less AVIs; then any files given.
# Each file is checked with `vl-bench decode-check` twice: once in intervals (one for every
# MIN_SEGMENT bytes, at most 8) and once whole. The reports must be the same. Prints a line for
# each file that differs, then the figures: files, files whose report came from intervals (the
# others were decoded whole: too small, no length in the header, or intervals that could not
# give the whole decode's answer), intervals, files with decode errors (and how many of those
# came from intervals: goal 0), and files that differ (goal: 0). Then the cost of decoding
# every frame against decoding the keyframes alone, on longer clips made the same way (1080p60
# H.264 with B-frames, 720p H.265, 480p H.264 with a long GOP; COST=0 leaves them out): the
# seconds each check takes, in intervals and whole.
#   Usage: bench/media_decode_intervals.sh [MIN_SEGMENT] [FILE...]   (default 200000; SEED
#   picks other damage, default 67)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
bench=${VL_BENCH:-$root/build/bin/vl-bench}
# The script works in its own scratch folder: a path given relative to here is made whole.
case $bench in /*) ;; *) bench=$PWD/$bench ;; esac
[ -x "$bench" ] || { echo "vl-bench not found at $bench (build first)" >&2; exit 2; }
min_segment=${1:-200000}
[ $# -ge 1 ] && shift
for tool in ffmpeg ffprobe python3; do
  command -v "$tool" > /dev/null || { echo "$tool not installed" >&2; exit 2; }
done
base=${TMPDIR:-/tmp}
work=$(mktemp -d "$base/vl-media-intervals.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/clips" "$work/in" "$work/out"

make_clip() {  # seconds, video options, audio options, output
  # shellcheck disable=SC2086
  ffmpeg -v error -f lavfi -i "testsrc2=size=320x240:rate=25:duration=$1" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$1" $2 $3 "$4"
}

i=0
for seconds in 9 31; do
  for video in "mjpeg -q:v 5" "mpeg4 -g 12 -bf 2" "mpeg4 -g 100" "libx264 -g 25 -bf 3" "libx264 -g 250 -bf 0" \
               "rawvideo -pix_fmt yuv420p -s 160x120"; do
    for audio in "pcm_s16le" "libmp3lame -b:a 128k" "ac3" "none"; do
      i=$((i + 1))
      if [ "$audio" = none ]; then a="-an"; else a="-c:a $audio"; fi
      make_clip "$seconds" "-c:v $video" "$a" "$work/clips/c$i.avi"
    done
  done
  for video in "libx264 -g 30 -bf 3" "libx264 -g 300" "mpeg4 -g 25 -bf 2"; do
    for audio in "aac" "none"; do
      for ending in mp4 mov; do
        i=$((i + 1))
        if [ "$audio" = none ]; then a="-an"; else a="-c:a $audio"; fi
        make_clip "$seconds" "-c:v $video" "$a" "$work/clips/c$i.$ending"
      done
    done
  done
done

python3 - "$work" <<'PY'
import os, random, sys
work = sys.argv[1]
rng = random.Random(int(os.environ.get("SEED", "67")))
for name in sorted(os.listdir(os.path.join(work, "clips"))):
    clip = open(os.path.join(work, "clips", name), "rb").read()
    for form in ("flip", "zeros", "junk"):
        data = bytearray(clip)
        # Somewhere in the middle half, past the headers (an MP4's movie box may be at the end).
        at = rng.randrange(len(data) // 4, len(data) // 2)
        n = rng.randint(200, 20000)
        if form == "flip":
            for _ in range(rng.randint(1, 40)):
                p = at + rng.randrange(n)
                data[p] ^= 1 << rng.randrange(8)
        elif form == "zeros":
            data[at:at + n] = bytes(n)
        else:
            data[at:at + n] = bytes(rng.randrange(256) for _ in range(n))
        open(os.path.join(work, "in", form + "_" + name), "wb").write(data)
PY

# The repaired copies of index-less AVIs, as the repair checks them.
for f in "$work"/clips/c*.avi; do
  n=${f##*/c}; n=${n%.avi}
  [ $((n % 3)) = 0 ] || continue
  python3 "$root/bench/lib/indexless_avi.py" "$f" "$work/in/noindex_c$n.avi" "$(wc -c < "$f")" > /dev/null 2>&1 || continue
  mkdir -p "$work/out/$n"
  "$bench" repair "$work/in/noindex_c$n.avi" --to "$work/out/$n" > /dev/null 2>&1 || true
done

# The copies' names, made here, hold no spaces.
# shellcheck disable=SC2046
set -- "$work"/clips/* "$work"/in/* $(find "$work/out" -type f -name '*.avi') "$@"
"$bench" decode-check "$@" --min-segment "$min_segment" --segments 8 > "$work/intervals.jsonl"
"$bench" decode-check "$@" --min-segment 0 > "$work/whole.jsonl"
python3 - "$work/intervals.jsonl" "$work/whole.jsonl" <<'PY'
import json, re, sys
def load(path):
    return [doc for doc in map(json.loads, open(path)) if "file" in doc]
ranged, whole = load(sys.argv[1]), load(sys.argv[2])
assert len(ranged) == len(whole)
strip = lambda doc: re.sub(r" @ 0x[0-9a-f]+", "", json.dumps(doc["report"], sort_keys=True))
cut = intervals = errors = cut_errors = differ = 0
for r, w in zip(ranged, whole):
    assert r["file"] == w["file"]
    if r["ranges"] > 1:
        cut += 1
        intervals += r["ranges"]
    if "decode_errors" in json.dumps(w["report"]):
        errors += 1
        cut_errors += r["ranges"] > 1
    if strip(r) != strip(w):
        differ += 1
        print("differs:", r["file"], r["ranges"], "intervals:", strip(r), "whole:", strip(w))
print(f"files {len(whole)}, answered from intervals {cut} ({intervals} intervals), with decode errors {errors} "
      f"({cut_errors} of them answered from intervals), differ {differ}")
sys.exit(1 if differ else 0)
PY

[ "${COST:-1}" = 0 ] && exit 0
mkdir "$work/cost"
ffmpeg -v error -f lavfi -i "testsrc2=size=1920x1080:rate=60:duration=20" -f lavfi -i "sine=frequency=440:duration=20" \
  -c:v libx264 -preset veryfast -g 60 -bf 3 -pix_fmt yuv420p -c:a aac "$work/cost/h264_1080p60.mp4"
ffmpeg -v error -f lavfi -i "testsrc2=size=1280x720:rate=30:duration=30" -f lavfi -i "sine=frequency=440:duration=30" \
  -c:v libx265 -preset ultrafast -x265-params log-level=error -g 30 -tag:v hvc1 -pix_fmt yuv420p -c:a aac \
  "$work/cost/h265_720p30.mov"
ffmpeg -v error -f lavfi -i "testsrc2=size=854x480:rate=30:duration=60" -f lavfi -i "sine=frequency=440:duration=60" \
  -c:v libx264 -preset veryfast -g 250 -pix_fmt yuv420p -c:a libmp3lame "$work/cost/h264_480p_long_gop.avi"
for f in "$work"/cost/*; do
  for pass in "every frame:" "keyframes only:--keyframes"; do
    label=${pass%%:*} flag=${pass#*:}
    # shellcheck disable=SC2086
    ranged=$("$bench" decode-check "$f" $flag | head -1)
    # shellcheck disable=SC2086
    one=$("$bench" decode-check "$f" --min-segment 0 $flag | head -1)
    python3 - "$f" "$label" "$ranged" "$one" <<'PY'
import json, os, sys
name, label, ranged, one = sys.argv[1], sys.argv[2], json.loads(sys.argv[3]), json.loads(sys.argv[4])
print(f"cost {os.path.basename(name)} {label}: {ranged['file_seconds']:.2f} s in {ranged['ranges']} interval(s), "
      f"{one['file_seconds']:.2f} s whole; {ranged['report']['status']}: {ranged['report']['details'][0]}")
PY
  done
done
