#!/bin/sh
# Surface-scan throughput on a loop device against `dd iflag=direct bs=1M` of the same device,
# sequential (every block) and with a stride (every 4th block: throughput of the bytes read),
# all reads bypassing the page cache. Needs root for losetup.
#
#   bench/surface.sh [VL_BENCH] [SIZE_MIB]     (defaults: build/bin/vl-bench, 4096)
#
# Prints one JSON line per measurement and a closing line with the ratios (goal: >= 0.9).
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

best_of_three() {  # best_of_three CMD...: smallest wall-clock seconds of three runs
  best=""
  for _ in 1 2 3; do
    t0=$(date +%s.%N); "$@" >/dev/null 2>&1; t1=$(date +%s.%N)
    best=$(awk "BEGIN { t = $t1 - $t0; b = \"$best\"; print (b == \"\" || t < b + 0) ? t : b }")
  done
  echo "$best"
}
vl_mib_s() {  # the throughput vl-bench reports itself, best of three
  best=0
  for _ in 1 2 3; do
    m=$("$bench" surface "$loop" "$@" | tail -1 | python3 -c 'import json,sys; print(json.load(sys.stdin)["mib_per_s"])')
    best=$(awk "BEGIN { print ($m > $best) ? $m : $best }")
  done
  echo "$best"
}

dd_s=$(best_of_three dd if="$loop" of=/dev/null bs=1M iflag=direct)
dd_mib_s=$(awk "BEGIN { print $size_mib / $dd_s }")
seq_mib_s=$(vl_mib_s)
stride_mib_s=$(vl_mib_s --stride 4)
printf '{"name":"dd iflag=direct bs=1M","mib_per_s":%s}\n' "$dd_mib_s"
printf '{"name":"vl-bench surface","mib_per_s":%s}\n' "$seq_mib_s"
printf '{"name":"vl-bench surface --stride 4","mib_per_s":%s}\n' "$stride_mib_s"
printf '{"sequential_vs_dd":%s,"stride_vs_dd":%s,"seconds":%s}\n' \
  "$(awk "BEGIN { print $seq_mib_s / $dd_mib_s }")" "$(awk "BEGIN { print $stride_mib_s / $dd_mib_s }")" "$dd_s"
