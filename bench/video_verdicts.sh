#!/bin/sh
# Holds the verdicts of inspect and repair on videos against FFmpeg's own decode. Makes clips
# with ffmpeg (H.264 with and without B-frames, H.265; AAC sound; MP4, QuickTime and AVI; four
# picture sizes; a few seconds each), damages copies of them the way disks do (a zeroed 4 KiB
# sector at 10, 50 and 90%, 1 to 10 flipped bytes, a cut at 50 and 90%), and runs `vl-bench
# inspect` and `vl-bench repair` on each. The judge of a file is `ffmpeg -v error -i FILE -f null -`
# (any message rejects it) and its per-frame checksums (-f framemd5) against the clip it came
# from. Prints a line for each verdict the judge contradicts, then the counts: damaged inputs
# inspected Validated that the judge rejects, copies called Recovered that the judge rejects or
# whose frames differ from the clip's, and the statuses and outcomes given (goal: 0 and 0).
#   Usage: bench/video_verdicts.sh [VL_BENCH]   (default build/bin/vl-bench; SEED picks other
#   damage, default 82; JOBS runs side by side, default 4)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
bench=${1:-${VL_BENCH:-$root/build/bin/vl-bench}}
case $bench in /*) ;; *) bench=$PWD/$bench ;; esac
[ -x "$bench" ] || { echo "vl-bench not found at $bench (build first)" >&2; exit 2; }
for tool in ffmpeg ffprobe python3; do
  command -v "$tool" > /dev/null || { echo "$tool not installed" >&2; exit 2; }
done
base=${TMPDIR:-/tmp}
work=$(mktemp -d "$base/vl-video-verdicts.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/clips" "$work/in" "$work/out"

make_clip() {  # size, rate, seconds, video options, output
  # shellcheck disable=SC2086
  ffmpeg -v error -f lavfi -i "testsrc2=size=$1:rate=$2:duration=$3" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$3" $4 -pix_fmt yuv420p -c:a aac -b:a 128k -shortest "$5"
}

i=0
for size in 320x240:25:4 640x360:30:3 1280x720:30:3 1920x1080:60:2; do
  IFS=: read -r dims rate seconds <<EOF
$size
EOF
  for video in "libx264 -preset veryfast -g 30 -bf 3" "libx264 -preset veryfast -g 60 -bf 0" \
               "libx265 -preset ultrafast -x265-params log-level=error -g 30"; do
    for ending in mp4 mov avi; do
      # H.265 is not carried in AVI by the recorders this stands for.
      case "$video,$ending" in libx265*,avi) continue ;; esac
      i=$((i + 1))
      tag=""
      case "$video,$ending" in libx265*,m*) tag="-tag:v hvc1" ;; esac
      make_clip "$dims" "$rate" "$seconds" "-c:v $video $tag" "$work/clips/c$i.$ending"
    done
  done
done

python3 - "$work" <<'PY'
import os, random, sys
work = sys.argv[1]
rng = random.Random(int(os.environ.get("SEED", "82")))
for name in sorted(os.listdir(os.path.join(work, "clips"))):
    clip = open(os.path.join(work, "clips", name), "rb").read()
    stem, ending = name.rsplit(".", 1)
    def put(form, data):
        open(os.path.join(work, "in", f"{stem}_{form}.{ending}"), "wb").write(data)
    for pct in (10, 50, 90):
        data = bytearray(clip)
        at = len(data) * pct // 100 // 4096 * 4096
        data[at:at + 4096] = bytes(min(4096, len(data) - at))
        put(f"zero{pct}", data)
    data = bytearray(clip)
    for _ in range(rng.randint(1, 10)):
        p = rng.randrange(len(data) // 20, len(data))
        data[p] ^= 1 << rng.randrange(8)
    put("flip", data)
    for pct in (50, 90):
        put(f"cut{pct}", clip[:len(clip) * pct // 100])
PY

# One damaged file: its inspection, its repair, and the judge on the input and on the copy.
cat > "$work/one.sh" <<'SH'
#!/bin/sh
bench=$1 work=$2 f=$3
name=${f##*/}; stem=${name%.*}
mkdir -p "$work/out/$stem"
"$bench" inspect "$f" > "$work/out/$stem/inspect.json" 2> /dev/null || true
"$bench" repair "$f" --to "$work/out/$stem" > "$work/out/$stem/repair.json" 2> /dev/null || true
judge() {  # file, prefix
  ffmpeg -v error -nostdin -i "$1" -f null - > /dev/null 2> "$2.err" || echo "exit $?" >> "$2.err"
  ffmpeg -v error -nostdin -i "$1" -an -f framemd5 "$2.md5" > /dev/null 2>&1 || true
}
judge "$f" "$work/out/$stem/in"
for copy in "$work/out/$stem"/*.repaired.*; do
  if [ -f "$copy" ]; then judge "$copy" "$work/out/$stem/copy"; fi
done
exit 0
SH
chmod +x "$work/one.sh"
for c in "$work"/clips/*; do
  n=${c##*/}; ffmpeg -v error -nostdin -i "$c" -an -f framemd5 "$work/clips/${n%.*}.md5" > /dev/null 2>&1
done
ls "$work"/in/* | xargs -P "${JOBS:-4}" -n 1 "$work/one.sh" "$bench" "$work"

python3 - "$work" <<'PY'
import collections, json, os, sys
work = sys.argv[1]
def first_json(path):
    try:
        for line in open(path):
            doc = json.loads(line)
            if "seconds" not in doc or len(doc) > 1:
                return doc
    except (OSError, ValueError):
        pass
    return None
def md5s(path):
    try:
        return [l.rsplit(",", 1)[-1].strip() for l in open(path) if l.strip() and not l.startswith("#")]
    except OSError:
        return None
def rejected(prefix):
    try:
        return open(prefix + ".err").read().strip()
    except OSError:
        return "not judged"
statuses, outcomes = collections.Counter(), collections.Counter()
validated_bad = recovered_bad = recovered_differ = files = 0
for name in sorted(os.listdir(os.path.join(work, "in"))):
    stem = name.rsplit(".", 1)[0]
    out = os.path.join(work, "out", stem)
    clip = md5s(os.path.join(work, "clips", stem.rsplit("_", 1)[0] + ".md5"))
    files += 1
    inspect = first_json(os.path.join(out, "inspect.json"))
    status = inspect.get("status") if inspect else "error"
    statuses[status] += 1
    if status == "Validated" and rejected(os.path.join(out, "in")):
        validated_bad += 1
        print("validated, rejected:", name, rejected(os.path.join(out, "in")).splitlines()[0][:100])
    repair = first_json(os.path.join(out, "repair.json"))
    outcome = repair.get("outcome") if repair else "error"
    outcomes[outcome] += 1
    if outcome != "Recovered":
        continue
    err = rejected(os.path.join(out, "copy"))
    frames = md5s(os.path.join(out, "copy.md5"))
    if err:
        recovered_bad += 1
        print("recovered, rejected:", name, repair.get("actions"), err.splitlines()[0][:100])
    elif frames is None or clip is None or frames != clip[:len(frames)] or len(frames) < len(clip):
        recovered_differ += 1
        kept = sum(a == b for a, b in zip(frames or [], clip or []))
        print("recovered, frames differ:", name, repair.get("actions"), f"{kept}/{len(clip or [])} frames as the clip's")
print(f"files {files}; inspect {dict(statuses)}; repair {dict(outcomes)}")
print(f"validated but rejected {validated_bad}; recovered but rejected {recovered_bad}; "
      f"recovered with frames unlike the clip's {recovered_differ}")
PY
