#!/bin/sh
# Whole-source read throughput of `vl-bench read` on a raw image and on a dynamic VHD, against
# `cat IMAGE > /dev/null`, `sha256sum IMAGE` (the hashing floor: vl-bench hashes what it reads)
# and `qemu-img convert -O raw` of the same image (into a file beside it), in the same run,
# from the page cache.
#
#   bench/read.sh [VL_BENCH] [SIZE_MIB]     (defaults: build/bin/vl-bench, 1024)
#
# Prints one JSON line per measurement and a closing line with the ratios.
set -eu
bench=${1:-build/bin/vl-bench}
size_mib=${2:-1024}
work=$(mktemp -d "${TMPDIR:-/tmp}/vl-read-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# Random data with zero stretches, so that the dynamic VHD has unallocated blocks too.
python3 - "$work/raw.img" "$size_mib" <<'PY'
import os, sys
path, mib = sys.argv[1], int(sys.argv[2])
with open(path, "wb") as f:
    for i in range(mib):
        f.write(bytes(1 << 20) if i % 8 == 7 else os.urandom(1 << 20))
PY
qemu-img convert -q -f raw -O vpc -o subformat=dynamic "$work/raw.img" "$work/dynamic.vhd"

now() { date +%s.%N; }
timed() {  # timed LABEL COMMAND...: seconds of the best of three runs
  label=$1; shift
  best=""
  for _ in 1 2 3; do
    t0=$(now); "$@" >/dev/null; t1=$(now)
    t=$(awk "BEGIN { print $t1 - $t0 }")
    best=$(awk "BEGIN { b = \"$best\"; print (b == \"\" || $t < b + 0) ? $t : b }")
  done
  echo "$best"
}
vl_seconds() {  # the "seconds" vl-bench reports itself, best of three
  best=""
  for _ in 1 2 3; do
    t=$("$bench" read "$1" | tail -1 | python3 -c 'import json,sys; print(json.load(sys.stdin)["seconds"])')
    best=$(awk "BEGIN { b = \"$best\"; print (b == \"\" || $t < b + 0) ? $t : b }")
  done
  echo "$best"
}
report() {  # report NAME IMAGE SECONDS
  bytes=$(stat -c %s "$2")
  printf '{"name":"%s","seconds":%s,"mib_per_s":%s}\n' "$1" "$3" "$(awk "BEGIN { print $bytes / 1048576 / $3 }")"
}

cat "$work/raw.img" "$work/dynamic.vhd" >/dev/null  # warm the page cache
raw_vl=$(vl_seconds "$work/raw.img")
raw_cat=$(timed cat sh -c "cat '$work/raw.img' > /dev/null")
raw_sha=$(timed sha256sum sha256sum "$work/raw.img")
vhd_vl=$(vl_seconds "$work/dynamic.vhd")
vhd_qemu=$(timed qemu qemu-img convert -f vpc -O raw "$work/dynamic.vhd" "$work/out.raw")

report "vl-bench read raw" "$work/raw.img" "$raw_vl"
report "cat raw" "$work/raw.img" "$raw_cat"
report "sha256sum raw" "$work/raw.img" "$raw_sha"
report "vl-bench read dynamic vhd" "$work/raw.img" "$vhd_vl"
report "qemu-img convert dynamic vhd" "$work/raw.img" "$vhd_qemu"
printf '{"raw_vs_cat":%s,"raw_vs_sha256sum":%s,"vhd_vs_qemu_img":%s,"seconds":%s}\n' \
  "$(awk "BEGIN { print $raw_cat / $raw_vl }")" "$(awk "BEGIN { print $raw_sha / $raw_vl }")" \
  "$(awk "BEGIN { print $vhd_qemu / $vhd_vl }")" "$(awk "BEGIN { print $raw_vl + $vhd_vl }")"
