#!/bin/sh
# Memory of `vl-bench inspect` and `vl-bench repair` on an MP4 recording larger than the
# 512 MiB that is held whole: an ffmpeg-made H.264/AAC clip whose media data box is widened
# by SIZE_MIB of filler between two of its chunks (the later chunk offsets moved to match),
# with garbage after the movie box so that the repair rebuilds the file (the movie box moves
# to the front, the media data is copied from the input). The process is sampled every 20 ms:
# its peak anonymous memory (heap, what the program itself holds) and its peak resident size
# (which also counts the pages of the file mappings: page cache the kernel takes back when it
# needs them). Prints one JSON line per step:
#   {"step","verdict","input_mib","output_mib","peak_anon_mib","peak_rss_mib","anon_over_input","seconds"}
# then a closing {"seconds"} line. Usage: bench/mp4_large_memory.sh [SIZE_MIB]   (default
# 1024; VL_BENCH overrides the binary)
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
work=$(mktemp -d "${TMPDIR:-/tmp}/vl-mp4-large.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
start_all=$(now)

ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=20 \
  -f lavfi -i sine=frequency=440:sample_rate=48000:duration=20 -c:v libx264 -preset ultrafast -g 25 \
  -pix_fmt yuv420p -c:a aac -b:a 64k clip.mp4
python3 - "$size_mib" <<'PY'
import struct, sys
filler = int(sys.argv[1]) << 20
b = bytearray(open("clip.mp4", "rb").read())
boxes, at = {}, 0
while at + 8 <= len(b):
    size = struct.unpack(">I", b[at:at + 4])[0]
    boxes[bytes(b[at + 4:at + 8])] = (at, size)
    at += size
mdat, mdat_size = boxes[b"mdat"]
moov, moov_size = boxes[b"moov"]
assert mdat < moov, "the clip must keep its movie box after the media data"
m = bytearray(b[moov:moov + moov_size])
def chunk_offsets():
    pos = m.find(b"stco")
    while pos >= 0:
        count = struct.unpack(">I", m[pos + 8:pos + 12])[0]
        for k in range(count):
            yield struct.unpack(">I", m[pos + 12 + 4 * k:pos + 16 + 4 * k])[0]
        pos = m.find(b"stco", pos + 4)
# The filler goes in front of the first chunk at or after the middle of the media data, and
# every chunk offset from there on moves by it.
split = min(o for o in chunk_offsets() if o >= mdat + mdat_size // 2)
pos = m.find(b"stco")
while pos >= 0:
    count = struct.unpack(">I", m[pos + 8:pos + 12])[0]
    for k in range(count):
        e = pos + 12 + 4 * k
        off = struct.unpack(">I", m[e:e + 4])[0]
        if off >= split:
            m[e:e + 4] = struct.pack(">I", off + filler)
    pos = m.find(b"stco", pos + 4)
assert mdat_size + filler < 1 << 32
with open("large.mp4", "wb") as f:
    f.write(b[:mdat] + struct.pack(">I", mdat_size + filler) + b[mdat + 4:split])
    block = bytes(1 << 20)
    for _ in range(filler >> 20):
        f.write(block)
    f.write(b[split:moov] + m + b"\x5a" * 4096)
PY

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

run() {  # step args...
  step=$1; shift
  rm -rf out && mkdir out
  t0=$(now)
  "$bench" "$@" > "$step.json" &
  pid=$!
  peaks=$(peak "$pid")
  wait "$pid"
  t1=$(now)
  out_b=$(find out -type f -name '*.mp4' -printf '%s\n' | head -1)
  verdict=$( (grep -o '"outcome":"[A-Za-z]*"' "$step.json" || grep -o '"status":"[A-Za-z]*"' "$step.json") | head -1 | cut -d'"' -f4)
  awk -v s="$step" -v verdict="${verdict:-none}" -v in_b="$(stat -c %s large.mp4)" -v out_b="${out_b:-0}" -v p="$peaks" -v t="$(elapsed "$t0" "$t1")" 'BEGIN {
    split(p, v, " ")
    printf "{\"step\":\"%s\",\"verdict\":\"%s\",\"input_mib\":%.1f,\"output_mib\":%.1f,\"peak_anon_mib\":%.1f,\"peak_rss_mib\":%.1f,\"anon_over_input\":%.3f,\"seconds\":%.3f}\n", \
      s, verdict, in_b / 1048576, out_b / 1048576, v[1] / 1024, v[2] / 1024, (v[1] * 1024) / in_b, t
  }'
}

run inspect inspect large.mp4
run repair repair large.mp4 --to out
printf '{"seconds":%s}\n' "$(elapsed "$start_all" "$(now)")"
