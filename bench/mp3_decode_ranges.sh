#!/bin/sh
# Compares the decoders' check of MP3s decoded in ranges side by side with the same check of
# each file decoded whole, over many inputs: clips made by ffmpeg (libmp3lame: CBR and VBR,
# mono and stereo, MPEG-1, MPEG-2 and MPEG-2.5 rates, with and without an ID3v2 tag, two in
# three with the Xing or Info header and LAME tag ffmpeg writes by default), copies of the
# header clips with a VBRI header in its place (ffmpeg writes none) and with a LAME tag whose
# padding and frame count have the decode drop frames at the end or in the middle, copies with
# an ID3v1 tag (written by ffmpeg) or an APEv2 tag (with and without an ID3v1 tag after it) at
# the end, all of
# these damaged at random (bytes flipped, in the header frame too, ranges cut, junk inserted,
# zeros written), and the copies `vl-bench repair` makes of some of them; then any files given. Each file is checked
# with `vl-bench decode-check` twice: once with small ranges (MIN_SEGMENT bytes), the runs that
# read their ranges from pipes started before the decode as the repair starts them (WAITING=0:
# every range read in place), and once whole. The reports must be the same, but for the address in a message's "[name @ 0x...]",
# which differs from run to run. Prints a line for each file that differs, then the figures:
# files, files whose report came from ranges (the others were decoded whole: no place to cut, or
# a range that did not end cleanly), ranges, files with decode errors (and how many of those
# came from ranges), files that start with a VBR header frame (and how many of those came from
# ranges, and how many of those with the LAME padding the decode drops in a range of its own),
# and files that differ (goal: 0).
#   Usage: bench/mp3_decode_ranges.sh [COUNT] [MIN_SEGMENT] [FILE...]   (defaults 300, 40000; SEED
#   picks other damage, default 67; WAITING=0 reads no range from a pipe)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
bench=${VL_BENCH:-$root/build/bin/vl-bench}
# The script works in its own scratch folder: a path given relative to here is made whole.
case $bench in /*) ;; *) bench=$PWD/$bench ;; esac
[ -x "$bench" ] || { echo "vl-bench not found at $bench (build first)" >&2; exit 2; }
count=${1:-300}
min_segment=${2:-40000}
[ $# -ge 2 ] && shift 2 || shift $#
for tool in ffmpeg ffprobe python3; do
  command -v "$tool" > /dev/null || { echo "$tool not installed" >&2; exit 2; }
done
waiting=--waiting
[ "${WAITING:-1}" = 0 ] && waiting=""
base=${TMPDIR:-/tmp}
work=$(mktemp -d "$base/vl-mp3-ranges.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/clips" "$work/in" "$work/out"

# Clips: rate, channels, mode (cbr bitrate or vbr quality), VBR header or not, tag or not.
i=0
for rate in 8000 11025 12000 16000 22050 24000 32000 44100 48000; do
  for ch in 1 2; do
    for mode in b:64k b:128k q:2 q:6; do
      i=$((i + 1))
      xing=$((i % 3 == 0 ? 0 : 1))
      tag=$((i % 2))
      kind=${mode%%:*} value=${mode#*:}
      if [ "$kind" = b ]; then enc="-b:a $value"; else enc="-q:a $value"; fi
      meta=""
      [ "$tag" = 1 ] && meta="-id3v2_version 3 -metadata title=Clip$i -metadata artist=Bench"
      [ "$tag" = 0 ] && meta="-id3v2_version 0"
      # shellcheck disable=SC2086
      ffmpeg -v error -f lavfi -i "sine=frequency=$((200 + i * 37)):sample_rate=$rate:duration=25" \
        -f lavfi -i "anoisesrc=color=pink:sample_rate=$rate:duration=25:seed=$i:amplitude=0.3" \
        -filter_complex amix=inputs=2 -ac "$ch" -c:a libmp3lame $enc -write_xing "$xing" $meta \
        "$work/clips/c$i.mp3"
      # Every fourth clip again with an ID3v1 tag at its end.
      if [ $((i % 4)) = 1 ]; then
        # shellcheck disable=SC2086
        ffmpeg -v error -f lavfi -i "sine=frequency=$((200 + i * 37)):sample_rate=$rate:duration=25" \
          -ac "$ch" -c:a libmp3lame $enc -write_xing "$xing" -write_id3v1 1 -metadata title=Tail$i \
          "$work/clips/v1_c$i.mp3"
      fi
    done
  done
done

python3 - "$work" "$count" <<'PY'
import os, random, sys
work, count = sys.argv[1], int(sys.argv[2])
clips = sorted(os.listdir(os.path.join(work, "clips")))
rng = random.Random(int(os.environ.get("SEED", "67")))

def tag_at(data):
    # The first frame's start (after an ID3v2 tag) and where its Xing or Info code is, if any.
    start = 10 + ((data[6] << 21) | (data[7] << 14) | (data[8] << 7) | data[9]) if data[:3] == b"ID3" else 0
    for code in (b"Xing", b"Info"):
        p = data.find(code, start, start + 40)
        if p >= 0:
            return start, p
    return start, -1

# From each clip with a header: one with a VBRI header in place of it, one whose LAME tag has
# the decode drop frames (padding of 1,105 to 4,095 samples, a count of 40 to 102% of the frames).
for name in list(clips):
    data = bytearray(open(os.path.join(work, "clips", name), "rb").read())
    start, p = tag_at(data)
    if p < 0 or data[p + 7] != 0x0F:
        continue
    frames = int.from_bytes(data[p + 8:p + 12], "big")
    v = bytearray(data)
    v[p:p + 145] = bytes(145)
    v[start + 36:start + 62] = (b"VBRI" + (1).to_bytes(2, "big") + (1105).to_bytes(2, "big") + (75).to_bytes(2, "big") +
                                (len(v) - start).to_bytes(4, "big") + frames.to_bytes(4, "big") + bytes(8))
    open(os.path.join(work, "clips", "vbri_" + name), "wb").write(v)
    padding = rng.randint(1105, 4095)
    data[p + 8:p + 12] = (frames * rng.randint(40, 102) // 100).to_bytes(4, "big")
    data[p + 142] = (data[p + 142] & 0xF0) | (padding >> 8)
    data[p + 143] = padding & 0xFF
    open(os.path.join(work, "clips", "drop_" + name), "wb").write(data)
clips = sorted(os.listdir(os.path.join(work, "clips")))

def ape_tag(items):
    # An APEv2 tag with its header and footer.
    body = b"".join(len(v).to_bytes(4, "little") + bytes(4) + k + b"\0" + v for k, v in items)
    size = len(body) + 32
    def frame(flags):
        return b"APETAGEX" + (2000).to_bytes(4, "little") + size.to_bytes(4, "little") + \
            len(items).to_bytes(4, "little") + flags.to_bytes(4, "little") + bytes(8)
    return frame(0xA0000000) + body + frame(0x80000000)

# From every sixth clip: one with an APEv2 tag at its end, and one with an ID3v1 tag after that.
for k, name in enumerate(c for c in clips if c.startswith("c")):
    if k % 6:
        continue
    data = open(os.path.join(work, "clips", name), "rb").read()
    tag = ape_tag([(b"Title", b"Clip %d" % k), (b"Artist", b"Bench")])
    open(os.path.join(work, "clips", "ape_" + name), "wb").write(data + tag)
    v1 = b"TAG" + b"Tail".ljust(30, b"\0") + bytes(60) + b"2026" + bytes(30) + bytes([12])
    open(os.path.join(work, "clips", "apev1_" + name), "wb").write(data + tag + v1)
clips = sorted(os.listdir(os.path.join(work, "clips")))

for n in range(count):
    name = rng.choice(clips)
    data = bytearray(open(os.path.join(work, "clips", name), "rb").read())
    for _ in range(rng.randint(1, 4)):
        kind = rng.choice(["flip", "flip", "cut", "junk", "zeros", "head"])
        at = rng.randrange(len(data))
        if kind == "head":
            # A few bits of the first frame, where a VBR header is.
            start, _ = tag_at(data)
            for _ in range(rng.randint(1, 3)):
                p = min(len(data) - 1, start + rng.randrange(200))
                data[p] ^= 1 << rng.randrange(8)
        elif kind == "flip":
            for _ in range(rng.randint(1, 20)):
                p = min(len(data) - 1, at + rng.randrange(4096))
                data[p] ^= 1 << rng.randrange(8)
        elif kind == "cut":
            del data[at:at + rng.randint(1, 3000)]
        elif kind == "junk":
            data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 3000)))
        else:
            end = min(len(data), at + rng.randint(1, 3000))
            data[at:end] = bytes(end - at)
    open(os.path.join(work, "in", "d%03d_%s" % (n, name)), "wb").write(data)
PY

# The repaired copies of every fifth damaged file, as the repair checks them.
for f in "$work"/in/d*0_*.mp3 "$work"/in/d*5_*.mp3; do
  [ -e "$f" ] || continue
  "$bench" repair "$f" --to "$work/out" > /dev/null 2>&1 || true
done

set -- "$work"/clips/*.mp3 "$work"/in/*.mp3 "$work"/out/*.mp3 "$@"
"$bench" decode-check "$@" --min-segment "$min_segment" --segments 8 $waiting > "$work/ranges.jsonl"
"$bench" decode-check "$@" --min-segment 0 > "$work/whole.jsonl"
python3 - "$work/ranges.jsonl" "$work/whole.jsonl" <<'PY'
import json, re, sys
def load(path):
    out = []
    for line in open(path):
        doc = json.loads(line)
        if "file" in doc:
            out.append(doc)
    return out
ranged, whole = load(sys.argv[1]), load(sys.argv[2])
assert len(ranged) == len(whole)
strip = lambda doc: re.sub(r" @ 0x[0-9a-f]+", "", json.dumps(doc["report"], sort_keys=True))
def has_header(path):
    data = open(path, "rb").read(65536)
    start = 10 + ((data[6] << 21) | (data[7] << 14) | (data[8] << 7) | data[9]) if data[:3] == b"ID3" else 0
    head = data[start:start + 64]
    return any(code in head for code in (b"Xing", b"Info", b"VBRI"))
cut = ranges = errors = cut_errors = differ = headers = cut_headers = padding = 0
for r, w in zip(ranged, whole):
    assert r["file"] == w["file"]
    if has_header(r["file"]):
        headers += 1
        cut_headers += r["ranges"] > 1
        padding += r["ranges"] > 1 and r.get("padding_range", False)
    if r["ranges"] > 1:
        cut += 1
        ranges += r["ranges"]
    if "decode_errors" in json.dumps(w["report"]):
        errors += 1
        cut_errors += r["ranges"] > 1
    if strip(r) != strip(w):
        differ += 1
        print("differs:", r["file"], r["ranges"], "ranges:", strip(r), "whole:", strip(w))
print(f"files {len(whole)}, answered from ranges {cut} ({ranges} ranges), with decode errors {errors} "
      f"({cut_errors} of them answered from ranges), with a VBR header frame {headers} ({cut_headers} of them "
      f"answered from ranges, {padding} with a padding range), differ {differ}")
sys.exit(1 if differ else 0)
PY
