#!/bin/sh
# Peak memory of `vl-bench inspect` and `vl-bench repair` on a WAV and an AVI made of nothing
# but empty chunks (one every 8 bytes, the most chunk records a file of that size can ask
# for), against the input's size. A walk that keeps one record per chunk grows to many times
# the input; one that keeps counts and ranges stays near the input plus the repaired copy.
# Prints one JSON line per file and step:
#   {"file","input_mib","step","peak_mib","peak_over_input","seconds"}
# then a closing {"seconds"} line. Usage: bench/riff_walk_memory.sh [SIZE_MIB]   (default 256;
# VL_BENCH overrides the binary)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
bench=${VL_BENCH:-$root/build/bin/vl-bench}
# The script works in its own scratch folder: a path given relative to here is made whole.
case $bench in /*) ;; *) bench=$PWD/$bench ;; esac
size_mib=${1:-256}
[ -x "$bench" ] || { echo "vl-bench not found at $bench (build first)" >&2; exit 2; }
for tool in python3 /usr/bin/time; do
  command -v $tool >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done
# Not under /dev/shm: the repair refuses to write into system folders, /dev among them.
work=$(mktemp -d "${TMPDIR:-/tmp}/vl-riff-walk.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
start_all=$(now)

python3 - "$size_mib" <<'PY'
import struct, sys
size = int(sys.argv[1]) << 20
def chunk(code, data=b""):
    return code + struct.pack("<I", len(data)) + data + (b"\0" if len(data) % 2 else b"")
# WAV: the format, empty chunks to the size, a little audio; the RIFF size is right.
fmt = struct.pack("<HHIIHH", 1, 1, 8000, 16000, 2, 16)
head = chunk(b"fmt ", fmt)
tail = chunk(b"data", b"\1\2" * 64)
n = (size - 12 - len(head) - len(tail)) // 8
body = head + chunk(b"abcd") * n + tail
with open("empty_chunks.wav", "wb") as f:
    f.write(b"RIFF" + struct.pack("<I", 4 + len(body)) + b"WAVE" + body)
# AVI: one video stream, a movie list of empty video chunks, no index (so the repair rebuilds it).
avih = struct.pack("<14I", 40000, 0, 0, 0x10, 0, 0, 1, 0, 320, 240, 0, 0, 0, 0)
strh = b"vids" + b"MJPG" + struct.pack("<10I", 0, 0, 0, 1, 25, 0, 0, 0, 0, 0) + b"\0" * 8
strl = chunk(b"LIST", b"strl" + chunk(b"strh", strh))
hdrl = chunk(b"LIST", b"hdrl" + chunk(b"avih", avih) + strl)
n = (size - 12 - len(hdrl) - 12) // 8
movi = b"LIST" + struct.pack("<I", 4 + 8 * n) + b"movi" + chunk(b"00dc") * n
body = hdrl + movi
with open("empty_chunks.avi", "wb") as f:
    f.write(b"RIFF" + struct.pack("<I", 4 + len(body)) + b"AVI " + body)
PY

run() {  # file step args...
  file=$1; step=$2; shift 2
  t0=$(now)
  /usr/bin/time -f '%M' -o rss.txt "$bench" "$@" > /dev/null
  t1=$(now)
  awk -v f="$file" -v s="$step" -v in_b="$(stat -c %s "$file")" -v rss="$(cat rss.txt)" -v t="$(elapsed "$t0" "$t1")" 'BEGIN {
    printf "{\"file\":\"%s\",\"input_mib\":%.1f,\"step\":\"%s\",\"peak_mib\":%.1f,\"peak_over_input\":%.2f,\"seconds\":%.3f}\n", \
      f, in_b / 1048576, s, rss / 1024, (rss * 1024) / in_b, t
  }'
}
for file in empty_chunks.wav empty_chunks.avi; do
  rm -rf out && mkdir out
  run "$file" inspect inspect "$file"
  run "$file" repair repair "$file" --to out
done
printf '{"seconds":%s}\n' "$(elapsed "$start_all" "$(now)")"
