#!/bin/sh
# Memory of `vl-bench inspect` and `vl-bench repair` on AVI, WAV and MP3 files larger than the
# 512 MiB that is held whole, each made from an ffmpeg-made clip and damaged so that the repair
# copies nearly all of it:
#   - AVI: an MJPEG clip whose movie list is repeated to SIZE_MIB, without its index (the repair
#     writes a new one, 16 bytes a chunk) and with its RIFF size wrong;
#   - WAV: a PCM recording of SIZE_MIB whose RIFF and data sizes are zero, as an interrupted
#     recorder leaves them;
#   - MP3: a CBR stream of SIZE_MIB with 1,000 bytes of garbage written over its middle;
#   - WAV rebuilt from a reference (last): the same recording with its header overwritten with
#     zeros, rebuilt with `vl-bench repair-reference` from the short clip it was made from.
# The process is sampled every 20 ms: its peak anonymous memory (heap, what the program itself
# holds) and its peak resident size (which also counts the pages of the file mappings: page
# cache the kernel takes back when it needs them). Prints one JSON line per file and step:
#   {"file","step","verdict","input_mib","output_mib","peak_anon_mib","peak_rss_mib","anon_over_input","seconds"}
# then a closing {"seconds"} line. Usage: bench/riff_mp3_large_memory.sh [SIZE_MIB]   (default
# 1024, at most 4000 for the AVI; VL_BENCH overrides the binary)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
bench=${VL_BENCH:-$root/build/bin/vl-bench}
# The script works in its own scratch folder: a path given relative to here is made whole.
case $bench in /*) ;; *) bench=$PWD/$bench ;; esac
size_mib=${1:-1024}
[ -x "$bench" ] || { echo "vl-bench not found at $bench (build first)" >&2; exit 2; }
for tool in python3 ffmpeg; do
  command -v $tool >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done
# Not under /dev/shm: the repair refuses to write into system folders, /dev among them.
work=$(mktemp -d "${TMPDIR:-/tmp}/vl-riff-mp3-large.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
start_all=$(now)

ff="ffmpeg -hide_banner -loglevel error -y"
$ff -f lavfi -i testsrc=size=320x240:rate=25:duration=10 -f lavfi -i sine=frequency=440:sample_rate=22050:duration=10 \
  -c:v mjpeg -q:v 5 -c:a pcm_s16le -ac 1 clip.avi
$ff -f lavfi -i sine=frequency=440:sample_rate=44100:duration=60 -ac 2 -c:a pcm_s16le clip.wav
$ff -f lavfi -i sine=frequency=440:sample_rate=44100:duration=60 -ac 2 -c:a libmp3lame -b:a 128k -write_xing 0 \
  -id3v2_version 0 clip.mp3
python3 - "$size_mib" <<'PY'
import struct, sys
size = int(sys.argv[1]) << 20
# WAV: the header with zero sizes, then the recording's audio again and again.
w = open("clip.wav", "rb").read()
d = w.find(b"data")
audio = w[d + 8:]
with open("large.wav", "wb") as f:
    f.write(b"RIFF" + struct.pack("<I", 0) + w[8:d] + b"data" + struct.pack("<I", 0))
    for _ in range(max(1, size // len(audio))): f.write(audio)
# MP3: the stream again and again, garbage over 1,000 bytes in the middle.
m = open("clip.mp3", "rb").read()
copies = max(1, size // len(m))
with open("large.mp3", "wb") as f:
    for k in range(copies):
        f.write(m if k != copies // 2 else m[:len(m) // 2] + b"\x5a" * 1000 + m[len(m) // 2 + 1000:])
PY
python3 "$root/bench/lib/indexless_avi.py" clip.avi large.avi $((size_mib << 20))

peak() {  # pid: prints "anon_kib rss_kib" peaks while the process runs
  pid=$1; anon=0; rss=0
  # Until it has ended (an ended child of the calling shell stays a zombie until waited for).
  while [ -r "/proc/$pid/status" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$pid/status" 2>/dev/null; do
    a=$(awk '/^RssAnon:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    r=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    [ "${a:-0}" -gt "$anon" ] && anon=$a
    [ "${r:-0}" -gt "$rss" ] && rss=$r
    sleep 0.02
  done
  echo "$anon $rss"
}

run() {  # file step args...
  file=$1; step=$2; shift 2
  rm -rf out && mkdir out
  t0=$(now)
  "$bench" "$@" > "$step.json" &
  pid=$!
  peaks=$(peak "$pid")
  wait "$pid" || true
  t1=$(now)
  out_b=$(find out -type f -printf '%s\n' | head -1)
  verdict=$( (grep -o '"outcome":"[A-Za-z]*"' "$step.json" || grep -o '"status":"[A-Za-z]*"' "$step.json") | head -1 | cut -d'"' -f4)
  awk -v f="$file" -v s="$step" -v verdict="${verdict:-none}" -v in_b="$(stat -c %s "$file")" -v out_b="${out_b:-0}" -v p="$peaks" \
    -v t="$(elapsed "$t0" "$t1")" 'BEGIN {
    split(p, v, " ")
    printf "{\"file\":\"%s\",\"step\":\"%s\",\"verdict\":\"%s\",\"input_mib\":%.1f,\"output_mib\":%.1f,\"peak_anon_mib\":%.1f,\"peak_rss_mib\":%.1f,\"anon_over_input\":%.3f,\"seconds\":%.3f}\n", \
      f, s, verdict, in_b / 1048576, out_b / 1048576, v[1] / 1024, v[2] / 1024, (v[1] * 1024) / in_b, t
  }'
}

for file in large.avi large.wav large.mp3; do
  run $file inspect inspect $file
  run $file repair repair $file --to out
done
# The reference rebuild of the WAV recording whose header was lost.
python3 - <<'PY'
w = open("clip.wav", "rb").read()
header = w.find(b"data") + 8
with open("large.wav", "r+b") as f:
    f.write(bytes(header))
PY
run large.wav repair-reference repair-reference large.wav --reference clip.wav --to out
printf '{"seconds":%s}\n' "$(elapsed "$start_all" "$(now)")"
