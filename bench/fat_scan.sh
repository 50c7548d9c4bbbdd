#!/usr/bin/env bash
# Benchmark: `vl-bench scan` of a FAT32 and an exFAT volume with 100,000 files each
# (a tenth of them deleted) against The Sleuth Kit's `fls -r -d -p` of the same image, in
# the same run. The images are made at run time: FAT32 with mkfs.fat and mtools, exFAT
# with mkfs.exfat and the fixture writer of the tests. Goal: vl-bench at least 2x faster.
#
# Usage: bench/fat_scan.sh [VL_BENCH] [WORKDIR]
#   VL_BENCH  the vl-bench binary (default build/bin/vl-bench)
#   WORKDIR   where the images are kept between runs (default build/bench-fat)
# Prints one JSON line per image and tool: {"image","tool","seconds","lines"}, then one
# {"image","speedup"} line per image.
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

for tool in mkfs.fat mcopy mdel mkfs.exfat python3 fls; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
[ -x "$bench" ] || { echo "missing $bench (build with VL_BENCH=ON)" >&2; exit 1; }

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

now() { date +%s.%N; }
secs=0
measure() { # image tool command...
  local image=$1 tool=$2; shift 2
  local start end lines
  start=$(now)
  lines=$("$@" | wc -l)
  end=$(now)
  secs=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }')
  printf '{"image":"%s","tool":"%s","seconds":%.3f,"lines":%d}\n' "$image" "$tool" "$secs" "$lines"
}

for image in fat32.img exfat.img; do
  measure "$image" "vl-bench scan" "$bench" scan "$image" --engines native.meta
  ours=$secs
  measure "$image" "fls -r -d -p" fls -r -d -p "$image"
  theirs=$secs
  printf '{"image":"%s","speedup":%s}\n' "$image" "$(awk -v a="$theirs" -v b="$ours" 'BEGIN { printf "%.2f", a / b }')"
done
