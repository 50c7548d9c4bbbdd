#!/bin/sh
# The lost-partition search of `vl-bench partitions` on a disk image whose partition table is
# wiped: the normal search (steps of 2,048 and 63 sectors) against the deep one (every sector),
# with the bytes each reads, from the page cache. Volumes: ext4 at 1 MiB, FAT32 at a 63-sector
# boundary and NTFS at an unaligned sector (which only the deep search can find). TestDisk's
# quick search (`/cmd IMG analyze`) and its deeper search (`analyze,search`) run in the same
# loop when it is installed, beside our normal and deep searches.
#
#   bench/partitions.sh [VL_BENCH] [SIZE_GIB] [RUNS]     (defaults: build/bin/vl-bench, 4, 3)
#
# Prints one JSON line per run and a closing line with medians and ratios.
set -eu
bench=${1:-build/bin/vl-bench}
gib=${2:-4}
runs=${3:-3}
work=$(mktemp -d "${TMPDIR:-/tmp}/vl-part-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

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
normal=""; deep=""; peer=""; peer_deep=""
testdisk_run() {  # testdisk_run COMMANDS: the seconds one TestDisk run takes
  t0=$(now); (cd "$work" && testdisk /log /cmd "$img" "$1" >/dev/null 2>&1 || true); t1=$(now)
  awk "BEGIN { print $t1 - $t0 }"
}
for i in $(seq "$runs"); do
  out=$("$bench" partitions "$img")
  n_s=$(echo "$out" | field seconds); n_b=$(echo "$out" | field bytes_read)
  n_found=$(echo "$out" | grep -c lost_partition || true)
  out=$("$bench" partitions "$img" --deep)
  d_s=$(echo "$out" | field seconds); d_b=$(echo "$out" | field bytes_read)
  d_found=$(echo "$out" | grep -c lost_partition || true)
  p_s=null; pd_s=null
  if command -v testdisk >/dev/null 2>&1; then
    p_s=$(testdisk_run analyze); peer="$peer $p_s"
    pd_s=$(testdisk_run analyze,search); peer_deep="$peer_deep $pd_s"
  fi
  normal="$normal $n_s"; deep="$deep $d_s"
  printf '{"run":%s,"normal_seconds":%s,"normal_bytes_read":%s,"normal_finds":%s,"deep_seconds":%s,"deep_bytes_read":%s,"deep_finds":%s,"testdisk_quick_seconds":%s,"testdisk_deeper_seconds":%s}\n' \
    "$i" "$n_s" "$n_b" "$n_found" "$d_s" "$d_b" "$d_found" "$p_s" "$pd_s"
done
median() { echo "$@" | tr ' ' '\n' | grep . | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
n=$(median $normal); d=$(median $deep)
size=$(stat -c %s "$img")
p=null; pd=null; n_vs_p=null; d_vs_pd=null
if [ -n "$peer" ]; then
  p=$(median $peer); pd=$(median $peer_deep)
  n_vs_p=$(awk "BEGIN { print $n / $p }"); d_vs_pd=$(awk "BEGIN { print $d / $pd }")
fi
printf '{"normal_seconds":%s,"deep_seconds":%s,"normal_vs_deep":%s,"normal_read_share":%s,"testdisk_quick_seconds":%s,"testdisk_deeper_seconds":%s,"normal_vs_testdisk_quick":%s,"deep_vs_testdisk_deeper":%s,"load":"%s"}\n' \
  "$n" "$d" "$(awk "BEGIN { print $n / $d }")" "$(awk "BEGIN { print $n_b / $size }")" \
  "$p" "$pd" "$n_vs_p" "$d_vs_pd" "$(cut -d' ' -f1-3 /proc/loadavg)"
