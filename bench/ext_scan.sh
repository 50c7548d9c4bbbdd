#!/usr/bin/env bash
# Benchmark: `vl-bench scan --live` of an ext4 volume with 200,000 files (a tenth of them
# deleted with debugfs) against The Sleuth Kit's `fls -r -p` of the same image, in the same
# run. The image is made at run time with mke2fs -d. Goal: vl-bench at least 2x faster,
# and no file that fls lists missing from vl-bench's output.
#
# Usage: bench/ext_scan.sh [VL_BENCH] [WORKDIR]
#   VL_BENCH  the vl-bench binary (default build/bin/vl-bench)
#   WORKDIR   where the image is kept between runs (default build/bench-ext)
# Prints one JSON line per run: {"image","tool","seconds","lines"}, then
# {"image","median_seconds","fls_median_seconds","speedup","fls_files","missing"}.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bench=$(realpath -m "${1:-$here/build/bin/vl-bench}")  # the script runs in WORKDIR
work=$(realpath -m "${2:-$here/build/bench-ext}")
files=${VL_BENCH_FILES:-200000}
dirs=200
per_dir=$((files / dirs))
mkdir -p "$work"
cd "$work"

for tool in mke2fs debugfs fls python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
[ -x "$bench" ] || { echo "missing $bench (build with VL_BENCH=ON)" >&2; exit 1; }

image=ext4.img
if [ ! -f "$image" ]; then
  rm -rf tree && mkdir tree
  for d in $(seq -w 0 $((dirs - 1))); do
    mkdir "tree/D$d"
    for f in $(seq -w 0 $((per_dir - 1))); do printf 'file %s in folder %s\n' "$f" "$d" > "tree/D$d/F$f.txt"; done
  done
  rm -f ext4.tmp
  mke2fs -q -F -t ext4 -b 4096 -N $((files + 4096)) -d tree ext4.tmp $(( files * 8 + 256 * 1024 ))k >/dev/null
  for d in $(seq -w 0 $((dirs - 1))); do
    for f in $(seq -w 7 10 $((per_dir - 1))); do echo "rm /D$d/F$f.txt"; done
  done > rm.txt
  debugfs -w -f rm.txt ext4.tmp >/dev/null 2>&1
  rm -rf tree
  mv ext4.tmp "$image"
fi

now() { date +%s.%N; }
measure() { # tool output command...
  local tool=$1 out=$2; shift 2
  local start end
  # The previous run's output is removed, and the file system settled, before the timing: the
  # work of freeing 130 MB of output would otherwise fall into the next run's time.
  rm -f "$out"
  sync
  start=$(now)
  "$@" > "$out"
  end=$(now)
  secs=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }')
  printf '{"image":"%s","tool":"%s","seconds":%.3f,"lines":%d}\n' "$image" "$tool" "$secs" "$(wc -l < "$out")"
}

# The metadata engine only: fls lists what the file system says and carves nothing. The two
# tools take turns, VL_BENCH_RUNS times each; the speedup compares their median times.
runs=${VL_BENCH_RUNS:-5}
ours=()
theirs=()
for _ in $(seq "$runs"); do
  measure "vl-bench scan --live" ours.jsonl "$bench" scan "$image" --live --engines native.meta
  ours+=("$secs")
  measure "fls -r -p" fls.txt fls -r -p "$image"
  theirs+=("$secs")
done

python3 - "$image" "${ours[*]}" "${theirs[*]}" <<'EOP'
import json, statistics, sys
image = sys.argv[1]
ours = statistics.median(float(s) for s in sys.argv[2].split())
theirs = statistics.median(float(s) for s in sys.argv[3].split())
paths = set()
for line in open("ours.jsonl"):
    rec = json.loads(line)
    if "candidate_id" in rec and rec.get("original_path"):
        paths.add(rec["original_path"])
listed = missing = 0
for line in open("fls.txt"):
    kind, _, rest = line.rstrip("\n").partition(" ")
    if kind != "r/r":
        continue
    name = rest.split("\t", 1)[1]
    if name.startswith("$") or name == "lost+found":
        continue
    listed += 1
    if "/" + name not in paths:
        missing += 1
print(json.dumps({"image": image, "median_seconds": ours, "fls_median_seconds": theirs,
                  "speedup": round(theirs / ours, 2) if ours else None,
                  "fls_files": listed, "missing": missing}))
EOP
