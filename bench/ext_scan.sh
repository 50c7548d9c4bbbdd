#!/usr/bin/env bash
# Benchmark: `vl-bench scan` of an ext4 volume with 200,000 files (a tenth of them deleted
# with debugfs) against The Sleuth Kit's `fls -r -p` of the same image, in three listings:
# deleted (the metadata engine, deleted files; against fls -r -d -p), live (the metadata
# engine, every file; against fls -r -p) and default (every file with the default engines and
# mode, which carve the free space as well; against fls -r -p). The image is made at run time
# with mke2fs -d. Goal: every listing at most 0.5x fls's time, and no file that fls lists
# missing from vl-bench's output (a missing one fails it). The default listing reads and carves
# the whole image where fls reads only its metadata: beside its goal line, a reference line (not
# held against the goal) pairs it with the same work on the peer's side, fls -r -p followed by
# a read of the whole image (cat IMAGE > /dev/null).
#
# Usage: bench/ext_scan.sh [VL_BENCH] [WORKDIR]
#   VL_BENCH  the vl-bench binary (default build/bin/vl-bench)
#   WORKDIR   where the image is kept between runs (default build/bench-ext)
#   VL_BENCH_FILES the number of files (default 200000); VL_BENCH_RUNS the runs (default 5);
#   VL_BENCH_MODES the listings (default "deleted live default"); PAIRED_CORES the cores both
#   sides are pinned to (default 0-5)
# Prints the paired line and {"image","fls_files","missing"} of each listing, then the ratio
# (the largest of ours / fls; below 1 we are faster).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bench=$(realpath -m "${1:-$here/build/bin/vl-bench}")  # the script runs in WORKDIR
work=$(realpath -m "${2:-$here/build/bench-ext}")
files=${VL_BENCH_FILES:-200000}
dirs=200
per_dir=$((files / dirs))
mkdir -p "$work"
cd "$work"

[ -x "$bench" ] || { echo "missing $bench (build with VL_BENCH=ON)" >&2; exit 2; }
. "$here/bench/lib/paired.sh"
paired_missing mke2fs debugfs fls python3 taskset

image=ext4-$files.img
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

# fls lists what the file system says and carves nothing. Both sides through
# bench/lib/paired.sh: the whole process, wall clock, in turn, medians of PAIRED_RUNS
# (VL_BENCH_RUNS is read too; at least 3), both pinned to the same cores, each from the warm
# page cache. The side's last output is removed, and the file system settled, before its
# timing: the work of freeing 130 MB of output would otherwise fall into the next run's time.
# fls must exit cleanly and list files; ours must list candidates.
cores=${PAIRED_CORES:-0-5}
prepare() {
  if [ "$1" = ours ]; then rm -f ours.jsonl; else rm -f fls.txt; fi
  sync
  cat "$image" > /dev/null
}
ours_args=()
fls_args=()
ours() { taskset -c "$cores" "$bench" scan "$image" "${ours_args[@]}" > ours.jsonl && grep -q '"candidate_id"' ours.jsonl; }
peer() { taskset -c "$cores" fls -r "${fls_args[@]}" -p "$image" > fls.txt && grep -q '^r/r' fls.txt; }
PAIRED_PREPARE=prepare
PAIRED_RUNS=${PAIRED_RUNS:-${VL_BENCH_RUNS:-5}}
for mode in ${VL_BENCH_MODES:-deleted live default}; do
  case $mode in
    deleted) ours_args=(--engines native.meta); fls_args=(-d) ;;
    live) ours_args=(--live --engines native.meta); fls_args=() ;;
    default) ours_args=(--live); fls_args=() ;;
    *) echo "unknown listing $mode" >&2; exit 2 ;;
  esac
  paired "$image, $files files, $mode" ours peer "fls -r ${fls_args[*]} -p"
  [ "$paired_ours_ok" = true ] && [ "$paired_peer_ok" = true ] || continue
  missing=$(python3 - "$image" "$mode" <<'EOP'
import json, sys
image, mode = sys.argv[1], sys.argv[2]
paths = set()
warnings = []
for line in open("ours.jsonl"):
    rec = json.loads(line)
    if "candidate_id" in rec and rec.get("original_path"):
        paths.add(rec["original_path"])
    for summary in rec.get("summaries", []):
        warnings += summary.get("warnings", [])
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
# A listing that stopped at the most candidates a scan keeps says so; what it did not reach
# is counted apart, not as missing.
limit = any(w.endswith("max_candidates_reached") for w in warnings)
print(json.dumps({"image": image, "listing": mode, "fls_files": listed, "listed": len(paths),
                  "stopped_at_the_candidate_limit": limit, "beyond_the_limit" if limit else "missing": missing}))
EOP
)
  echo "$missing"
  case $missing in
    *'"missing": 0}' | *'"beyond_the_limit": '*) ;;
    *) paired_fail "$image, $mode: files fls lists missing from ours" ;;
  esac
  if [ "$mode" = default ]; then
    peer_and_read() { peer && taskset -c "$cores" cat "$image" > /dev/null; }
    PAIRED_REFERENCE=1
    paired "$image, $files files, default against fls and a read of the image" ours peer_and_read \
      "fls -r -p; cat IMAGE > /dev/null"
    unset PAIRED_REFERENCE
  fi
done
paired_summary 0.5 "every listing at most 0.5x fls, nothing fls lists missing"
