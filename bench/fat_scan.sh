#!/usr/bin/env bash
# Benchmark: `vl-bench scan` of a FAT32 and an exFAT volume with 100,000 files each
# (a tenth of them deleted) against The Sleuth Kit's `fls -r -d -p` of the same image, in
# the same run. The images are made at run time: FAT32 with mkfs.fat and mtools, exFAT
# with mkfs.exfat and the fixture writer of the tests. Goal: every scan at most 0.5x fls's
# time, and no file fls lists missing from ours (a missing file fails the goal).
#
# Usage: bench/fat_scan.sh [VL_BENCH] [WORKDIR]
#   VL_BENCH  the vl-bench binary (default build/bin/vl-bench)
#   WORKDIR   where the images are kept between runs (default build/bench-fat)
#   VL_BENCH_FILES the number of files (default 100000)
# Prints a paired line and a {"image","ours_lines","fls_files","missing"} line per image, then
# the ratio (the larger ours / fls; below 1 we are faster).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bench=${1:-$here/build/bin/vl-bench}
work=${2:-$here/build/bench-fat}
files=${VL_BENCH_FILES:-100000}
dirs=100
per_dir=$((files / dirs))
mkdir -p "$work"
cd "$work"
export MTOOLS_SKIP_CHECK=1

[ -x "$bench" ] || { echo "missing $bench (build with VL_BENCH=ON)" >&2; exit 2; }
. "$here/bench/lib/paired.sh"
paired_missing mkfs.fat mcopy mdel mkfs.exfat python3 fls

if [ ! -f fat32.img ]; then
  rm -rf tree && mkdir tree
  for d in $(seq -w 0 $((dirs - 1))); do
    mkdir "tree/D$d"
    for f in $(seq -w 0 $((per_dir - 1))); do printf 'file %s in folder %s\n' "$f" "$d" > "tree/D$d/F$f.TXT"; done
  done
  rm -f fat32.tmp
  mkfs.fat -F 32 -s 1 -C fat32.tmp $(( (files * 640 + 64 * 1024 * 1024) / 1024 )) >/dev/null
  mcopy -s -i fat32.tmp tree/* ::/
  for d in $(seq -w 0 $((dirs - 1))); do mdel -i fat32.tmp "::/D$d/F*7.TXT"; done
  mv fat32.tmp fat32.img
fi

if [ ! -f exfat.img ]; then
  rm -f exfat.tmp
  truncate -s $(( files * 640 + 64 * 1024 * 1024 )) exfat.tmp
  mkfs.exfat -c 512 exfat.tmp >/dev/null
  printf 'x\n' > one.txt
  dir_clusters=$(( (per_dir * 96 + 511) / 512 + 1 ))
  python3 - "$dirs" "$per_dir" "$dir_clusters" > script.txt <<'EOP'
import sys
dirs, per_dir, clusters = (int(a) for a in sys.argv[1:])
# The root folder of a 512-byte-cluster volume holds only a few sets: the folders go into one.
print("mkdir\tdata\t%d" % ((dirs * 96 + 511) // 512 + 1))
for d in range(dirs):
    print("mkdir\tdata/D%03d\t%d" % (d, clusters))
    for f in range(per_dir):
        print("put\tdata/D%03d/F%05d.TXT\tone.txt" % (d, f))
for d in range(dirs):
    for f in range(7, per_dir, 10):
        print("rm\tdata/D%03d/F%05d.TXT" % (d, f))
EOP
  python3 "$here/tests/fixtures/exfat_writer.py" exfat.tmp script.txt
  mv exfat.tmp exfat.img
fi

# Both sides through bench/lib/paired.sh: the whole process, wall clock, in turn, medians of
# PAIRED_RUNS (at least 3), each from the warm page cache with the last output removed. fls
# must exit cleanly and list deleted files; ours must list every deleted file fls lists.
missing_from_ours() {  # prints how many of fls.txt's files ours.jsonl lacks
  python3 - <<'EOP'
import json
paths = set()
for line in open("ours.jsonl"):
    rec = json.loads(line)
    if "candidate_id" in rec and rec.get("original_path"):
        paths.add(rec["original_path"])
missing = 0
for line in open("fls.txt"):
    kind, _, rest = line.rstrip("\n").partition(" ")
    if kind == "r/r" and "\t" in rest and "/" + rest.split("\t", 1)[1] not in paths:
        missing += 1
print(missing)
EOP
}
prepare() { if [ "$1" = ours ]; then rm -f ours.jsonl; else rm -f fls.txt; fi; cat "$image" > /dev/null; }
ours() { "$bench" scan "$image" --engines native.meta > ours.jsonl && grep -q '"candidate_id"' ours.jsonl; }
peer() { fls -r -d -p "$image" > fls.txt && grep -q '^r/r \*' fls.txt; }
PAIRED_PREPARE=prepare
for image in fat32.img exfat.img; do
  paired "$image, $files files" ours peer "fls -r -d -p"
  # The runs' last outputs (a failed side left its output as it was).
  listed=$(grep -c '^r/r' fls.txt || true)
  missing=null
  [ "$paired_ours_ok" != true ] || [ "$paired_peer_ok" != true ] || missing=$(missing_from_ours)
  printf '{"image":"%s","ours_lines":%s,"fls_files":%s,"missing":%s}\n' "$image" "$(wc -l < ours.jsonl)" "$listed" "$missing"
  if [ "$missing" != null ] && [ "$missing" -ne 0 ]; then
    paired_fail "$image: $missing of the files fls lists missing from ours"
  fi
done
paired_summary 0.5 "every scan at most 0.5x fls, nothing fls lists missing"
