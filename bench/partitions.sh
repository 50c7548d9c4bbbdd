#!/bin/sh
# The lost-partition search of `vl-bench partitions` on a disk image whose partition table is
# wiped: the normal search (steps of 2,048 and 63 sectors) against the deep one (every sector),
# with the bytes each reads, from the page cache. Volumes: ext4 at 1 MiB, FAT32 at a 63-sector
# boundary and NTFS at an unaligned sector (which only the deep search can find). TestDisk's
# quick search (`/cmd IMG analyze`) and its deeper search (`analyze,search`) run in the same
# turns with our normal and deep searches (bench/lib/paired.sh: the whole process, wall
# clock, medians of RUNS, at least 3); the last runs are checked: our normal search finds every
# volume TestDisk's quick search lists and our deep search every one of its deeper search. One
# run outside the timing counts the reads and bytes of each.
# Our deep search looks at an image file through a mapping of it, so its bytes read count
# only what the volumes it finds are read for; from a device it reads its windows.
#
#   bench/partitions.sh [VL_BENCH] [SIZE_GIB] [RUNS]     (defaults: build/bin/vl-bench, 4, 3)
#
# Prints the two paired lines, the finds and reads, then the ratio (the larger of ours / TestDisk).
set -eu
bench=${1:-build/bin/vl-bench}
gib=${2:-4}
runs=${3:-3}
work=$(mktemp -d "${TMPDIR:-/tmp}/vl-part-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/paired.sh"
paired_missing testdisk python3

img=$work/disk.img
truncate -s "${gib}G" "$img"
place() {  # place VOLUME_FILE BYTE_OFFSET
  dd if="$1" of="$img" bs=1M conv=notrunc,sparse oflag=seek_bytes seek="$2" status=none
  rm -f "$1"
}
mke2fs -q -F -t ext4 "$work/ext.img" 64M >/dev/null 2>&1 && place "$work/ext.img" $((2048 * 512))
truncate -s 64M "$work/fat.img" && mkfs.fat -F 32 "$work/fat.img" >/dev/null && place "$work/fat.img" $((63 * 100000 * 512))
truncate -s 64M "$work/ntfs.img" && mkntfs -q -F -Q "$work/ntfs.img" >/dev/null 2>&1 && place "$work/ntfs.img" $((5000017 * 512))
cat "$img" >/dev/null  # warm the page cache

field() { python3 -c "import json,sys; print(json.loads(sys.stdin.read().splitlines()[-1])['$1'])"; }
now() { date +%s.%N; }
# The volume starts (bytes) of TestDisk's log: each partition line (start and end CHS, then
# the size in sectors) converted with the geometry it names; the variants it derives from
# backup superblocks (Backup_SB) are not volumes of their own.
testdisk_starts() {
  python3 - "$1" <<'PY'
import re, sys
heads = sectors = None
starts, pending = set(), None
for line in open(sys.argv[1], errors="replace"):
    g = re.search(r"CHS (\d+) (\d+) (\d+)", line)
    if g: heads, sectors = int(g.group(2)), int(g.group(3))
    m = re.match(r"^\s+(?:\d+ [*PLEDX] )?\S.*?\s(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s*$", line)
    if m and heads:
        c, h, s = (int(m.group(i)) for i in (1, 2, 3))
        pending = ((c * heads + h) * sectors + s - 1) * 512
        continue
    if pending is not None and "Backup_SB" not in line:
        starts.add(pending)
    pending = None
print(" ".join(str(x) for x in sorted(starts)))
PY
}
# Whether every offset in $2 (space-separated) is a lost_partition offset of the output $1.
finds_all() {
  echo "$1" | python3 -c "
import json, sys
rows = [json.loads(l) for l in sys.stdin if l.strip()]
ours = {r['lost_partition']['offset'] for r in rows if 'lost_partition' in r}
print('true' if all(int(x) in ours for x in '$2'.split()) else 'false')"
}
# Both sides through bench/lib/paired.sh: the whole process, wall clock, in turn, medians of
# RUNS (at least 3), each from the warm page cache. A TestDisk run that exits with an error
# or lists no volume in its log failed.
ours_normal() { "$bench" partitions "$img" > "$work/normal.jsonl" && grep -q lost_partition "$work/normal.jsonl"; }
ours_deep() { "$bench" partitions "$img" --deep > "$work/deep.jsonl" && grep -q lost_partition "$work/deep.jsonl"; }
testdisk_run() {  # testdisk_run COMMANDS LOG
  rm -f "$work/testdisk.log"
  (cd "$work" && testdisk /log /cmd "$img" "$1" > /dev/null) || return 1
  cp "$work/testdisk.log" "$2"
  [ -n "$(testdisk_starts "$2")" ]
}
testdisk_quick() { testdisk_run analyze "$work/quick.log"; }
testdisk_deeper() { testdisk_run analyze,search "$work/deeper.log"; }
warm() { cat "$img" > /dev/null; }
PAIRED_PREPARE=warm
PAIRED_RUNS=$runs
paired "normal search vs testdisk analyze" ours_normal testdisk_quick "testdisk analyze"
q_ok=$paired_peer_ok
paired "deep search vs testdisk analyze,search" ours_deep testdisk_deeper "testdisk analyze,search"
d_ok=$paired_peer_ok
n_out=$(cat "$work/normal.jsonl"); d_out=$(cat "$work/deep.jsonl")
n_b=$(echo "$n_out" | field bytes_read); d_b=$(echo "$d_out" | field bytes_read)
p_starts=null; pd_starts=null; n_all=null; d_all=null
if [ "$q_ok" = true ]; then p_starts="\"$(testdisk_starts "$work/quick.log")\""; n_all=$(finds_all "$n_out" "$(testdisk_starts "$work/quick.log")"); fi
if [ "$d_ok" = true ]; then pd_starts="\"$(testdisk_starts "$work/deeper.log")\""; d_all=$(finds_all "$d_out" "$(testdisk_starts "$work/deeper.log")"); fi
printf '{"normal_bytes_read":%s,"normal_finds":%s,"deep_bytes_read":%s,"deep_finds":%s,"normal_read_share":%s,"testdisk_quick_starts":%s,"normal_finds_every_testdisk_quick_volume":%s,"testdisk_deeper_starts":%s,"deep_finds_every_testdisk_deeper_volume":%s}\n' \
  "$n_b" "$(echo "$n_out" | grep -c lost_partition)" "$d_b" "$(echo "$d_out" | grep -c lost_partition)" \
  "$(awk "BEGIN { print $n_b / $(stat -c %s "$img") }")" "$p_starts" "$n_all" "$pd_starts" "$d_all"
# Reads and bytes each side asks of the kernel, counted once outside the timed runs: pread64
# calls (TestDisk) or the submissions that carry them (our batched reads go through io_uring).
reads() {  # reads COMMAND...: "CALLS BYTES" of pread64, read and io_uring_enter
  strace -f -qq -e trace=pread64,read,io_uring_enter -o "$work/strace.txt" "$@" >/dev/null 2>&1 || true
  awk '/pread64\(|read\(|io_uring_enter\(/ { n++; if ($NF ~ /^[0-9]+$/ && $0 !~ /io_uring_enter/) b += $NF } END { printf "%d %d", n, b }' "$work/strace.txt"
}
if command -v strace >/dev/null 2>&1; then
  set -- $(reads "$bench" partitions "$img"); n_calls=$1
  set -- $(reads "$bench" partitions "$img" --deep); d_calls=$1
  p_calls=null; p_bytes=null; pd_calls=null; pd_bytes=null
  if command -v testdisk >/dev/null 2>&1; then
    set -- $(cd "$work" && reads testdisk /log /cmd "$img" analyze); p_calls=$1; p_bytes=$2
    set -- $(cd "$work" && reads testdisk /log /cmd "$img" analyze,search); pd_calls=$1; pd_bytes=$2
  fi
  printf '{"normal_read_calls":%s,"deep_read_calls":%s,"testdisk_quick_read_calls":%s,"testdisk_quick_bytes_read":%s,"testdisk_deeper_read_calls":%s,"testdisk_deeper_bytes_read":%s}\n' \
    "$n_calls" "$d_calls" "$p_calls" "$p_bytes" "$pd_calls" "$pd_bytes"
fi
paired_summary 1.0 "no goal of its own: 1.0 is as fast as TestDisk's search of the same depth"
