#!/bin/sh
# Fake-capacity check of a 64 GiB sparse image that wraps around at 32 GiB (its first MiB of
# random bytes repeated there, the rest holes), and of the same image without the copy, with
# `vl-bench capacity`, against the check a user can script here (f3probe works on block
# devices only and writes to them): a Python reader taking as many 512-byte samples as ours
# read, sectors of the first MiB against the same sectors past each power-of-two boundary, that
# must find the same wrap (or none). Both sides through bench/lib/paired.sh: the whole process,
# wall clock, in turn, medians of PAIRED_RUNS (at least 3), both pinned to the same cores
# (PAIRED_CORES, default 0-5), the image's pages dropped by neither. Goal: each check well
# under 10 s, and at most the time of the scripted one.
#
#   bench/capacity.sh [VL_BENCH]     (default: build/bin/vl-bench)
#
# Prints each image's verdict line, the paired lines, then the ratio last.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
bench=$(realpath -m "${1:-build/bin/vl-bench}")
[ -x "$bench" ] || { echo "missing $bench" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/var/tmp}/vl-capacity-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
. "$root/bench/lib/paired.sh"
paired_missing python3 taskset
cores=${PAIRED_CORES:-0-5}

head -c 1048576 /dev/urandom > "$work/head.bin"
truncate -s 64G "$work/wrap.img" "$work/honest.img"
dd if="$work/head.bin" of="$work/wrap.img" conv=notrunc status=none
dd if="$work/head.bin" of="$work/wrap.img" bs=1M seek=32768 conv=notrunc status=none
dd if="$work/head.bin" of="$work/honest.img" conv=notrunc status=none

cat > "$work/peer.py" <<'PY'
import os, random, sys
path, samples = sys.argv[1], int(sys.argv[2])
size, sector, first = os.path.getsize(path), 512, 1 << 20
boundaries = []
b = first
while b * 2 <= size:
    boundaries.append(b)
    b *= 2
per = max(1, samples // (2 * len(boundaries)))
rng = random.Random(1)
wraps = None
fd = os.open(path, os.O_RDONLY)
for b in boundaries:
    equal = informative = 0
    for _ in range(per):
        o = rng.randrange(first // sector) * sector
        low = os.pread(fd, sector, o)
        high = os.pread(fd, sector, b + o)
        if low.count(0) != sector:
            informative += 1
            equal += low == high
    if informative and equal == informative and wraps is None:
        wraps = b
print("wraps_at", wraps)
PY

for image in wrap honest; do
  taskset -c "$cores" "$bench" capacity "$work/$image.img" > "$work/$image.jsonl"
  python3 -c '
import json, sys
lines = [json.loads(l) for l in open(sys.argv[2])]
report, closing = lines[0], lines[-1]
print(json.dumps({"name": sys.argv[1], "verdict": report["verdict"], "suspected_real_bytes": report["suspected_real_bytes"],
                  "samples_read": closing["samples_read"], "seconds": closing["seconds"]}))' "$image" "$work/$image.jsonl"
done
samples=$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readlines()[-1])["samples_read"])' "$work/wrap.jsonl")
verdict_wrap=$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["verdict"])' "$work/wrap.jsonl")
verdict_honest=$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["verdict"])' "$work/honest.jsonl")

ours_wrap() { taskset -c "$cores" "$bench" capacity "$work/wrap.img" > "$work/ours.jsonl" && grep -q "\"verdict\":\"$verdict_wrap\"" "$work/ours.jsonl"; }
ours_honest() { taskset -c "$cores" "$bench" capacity "$work/honest.img" > "$work/ours.jsonl" && grep -q "\"verdict\":\"$verdict_honest\"" "$work/ours.jsonl"; }
peer_wrap() { taskset -c "$cores" python3 "$work/peer.py" "$work/wrap.img" "$samples" > "$work/peer.txt" && grep -qx "wraps_at $((32 << 30))" "$work/peer.txt"; }
peer_honest() { taskset -c "$cores" python3 "$work/peer.py" "$work/honest.img" "$samples" > "$work/peer.txt" && grep -qx "wraps_at None" "$work/peer.txt"; }
label="python3 sample reader, $samples samples"
paired "capacity wrap.img (64 GiB, wraps at 32 GiB)" ours_wrap peer_wrap "$label"
awk -v s="${paired_ours:-null}" 'BEGIN { exit !(s != "null" && s < 10) }' || paired_fail "wrap.img: ours not under 10 s"
paired "capacity honest.img (64 GiB)" ours_honest peer_honest "$label"
awk -v s="${paired_ours:-null}" 'BEGIN { exit !(s != "null" && s < 10) }' || paired_fail "honest.img: ours not under 10 s"
paired_summary 1.0 "each check under 10 s and at most the time of a scripted reader of as many samples"
