#!/bin/sh
# Surface-scan throughput on a loop device against `dd iflag=direct bs=1M` of the same device,
# sequential (every block) and with a stride (every 4th block: throughput of the bytes read),
# all reads bypassing the page cache. Needs root for losetup.
#
#   bench/surface.sh [VL_BENCH] [SIZE_MIB]     (defaults: build/bin/vl-bench, 4096)
#
# Both sides through bench/lib/paired.sh. Prints one line per measurement, then the ratio
# (the larger ours / dd; goal: at least 0.9x dd's throughput, a ratio of at most 1.11).
set -eu
bench=${1:-build/bin/vl-bench}
size_mib=${2:-4096}
work=$(mktemp -d "${TMPDIR:-/var/tmp}/vl-surface-bench.XXXXXX")
loop=""
cleanup() { [ -n "$loop" ] && losetup -d "$loop"; rm -rf "$work"; }
trap cleanup EXIT INT TERM

# Written blocks (not a sparse file), so the device really reads every block.
dd if=/dev/zero of="$work/disk.img" bs=1M count="$size_mib" conv=fsync status=none
loop=$(losetup --find --show --read-only --direct-io=on "$work/disk.img")

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/paired.sh"
# Both sides as whole processes on the wall clock, in turn, medians of PAIRED_RUNS (at least
# 3), all reads bypassing the page cache. dd must read every block it was asked for; ours
# must end with its closing figures.
ours_seq() { "$bench" surface "$loop" > "$work/seq.jsonl" && tail -n 1 "$work/seq.jsonl" | grep -q mib_per_s; }
ours_stride() { "$bench" surface "$loop" --stride 4 > "$work/stride.jsonl" && tail -n 1 "$work/stride.jsonl" | grep -q mib_per_s; }
dd_seq() {
  dd if="$loop" of=/dev/null bs=1M iflag=direct 2> "$work/dd.txt" || return 1
  grep -q "^$size_mib+0 records in" "$work/dd.txt"
}
# The stride reads a quarter of the blocks: it is held to dd reading as many bytes in a row.
dd_quarter() {
  dd if="$loop" of=/dev/null bs=1M count=$((size_mib / 4)) iflag=direct 2> "$work/dd.txt" || return 1
  grep -q "^$((size_mib / 4))+0 records in" "$work/dd.txt"
}
paired "sequential, $size_mib MiB" ours_seq dd_seq "dd iflag=direct bs=1M"
paired "stride 4, $size_mib MiB" ours_stride dd_quarter "dd iflag=direct bs=1M of a quarter of the device"
paired_summary 1.11 "surface scan at least 0.9x the throughput of dd (ours / dd at most 1.11)"
