#!/bin/sh
# Whole-source read of `vl-bench read` (every byte read and hashed with SHA-256) on a raw image
# and on a dynamic VHD, against the peers that do the same work: `sha256sum IMAGE` for the raw
# image and, for the VHD, `qemu-img convert -O raw` (into a file beside it) followed by
# `sha256sum` of what it wrote. `cat IMAGE > /dev/null` is printed beside them as a reference
# (it hashes nothing). Both sides through bench/lib/paired.sh: the whole process, wall clock,
# in turn, medians of PAIRED_RUNS (at least 3), both pinned to the same cores (PAIRED_CORES,
# default 0-5), from the page cache. Each side's hash must be the image's (for the VHD, that of
# its whole virtual disk as qemu-img gives it, taken once before the timings), or it failed.
#
#   bench/read.sh [VL_BENCH] [SIZE_MIB]     (defaults: build/bin/vl-bench, 1024)
#
# Prints the paired lines, then the ratio (ours / the peer; goal at most 1.0).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
bench=$(realpath -m "${1:-build/bin/vl-bench}")
size_mib=${2:-1024}
[ -x "$bench" ] || { echo "missing $bench" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vl-read-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
. "$root/bench/lib/paired.sh"
paired_missing python3 qemu-img sha256sum taskset
cores=${PAIRED_CORES:-0-5}

# Random data with zero stretches, so that the dynamic VHD has unallocated blocks too.
python3 - "$work/raw.img" "$size_mib" <<'PY'
import os, sys
path, mib = sys.argv[1], int(sys.argv[2])
with open(path, "wb") as f:
    for i in range(mib):
        f.write(bytes(1 << 20) if i % 8 == 7 else os.urandom(1 << 20))
PY
qemu-img convert -q -f raw -O vpc -o subformat=dynamic "$work/raw.img" "$work/dynamic.vhd"
want=$(sha256sum "$work/raw.img" | cut -d' ' -f1)
# The VHD's virtual disk is the raw image rounded up to its geometry: its bytes are what
# qemu-img gives of it, taken once here outside the timings.
qemu-img convert -f vpc -O raw "$work/dynamic.vhd" "$work/out.raw"
want_vhd=$(sha256sum "$work/out.raw" | cut -d' ' -f1)
rm "$work/out.raw"

prepare() { rm -f "$work/out.raw"; sync; cat "$work/raw.img" "$work/dynamic.vhd" > /dev/null; }
ours_read() {  # ours_read IMAGE SHA256
  taskset -c "$cores" "$bench" read "$1" > "$work/ours.jsonl" && grep -q "\"sha256\":\"$2\"" "$work/ours.jsonl"
}
ours_raw() { ours_read "$work/raw.img" "$want"; }
ours_vhd() { ours_read "$work/dynamic.vhd" "$want_vhd"; }
sha_raw() { taskset -c "$cores" sha256sum "$work/raw.img" > "$work/peer.sum" && grep -q "^$want " "$work/peer.sum"; }
cat_raw() { taskset -c "$cores" cat "$work/raw.img" > /dev/null; }
qemu_vhd() {
  taskset -c "$cores" qemu-img convert -f vpc -O raw "$work/dynamic.vhd" "$work/out.raw" &&
    taskset -c "$cores" sha256sum "$work/out.raw" > "$work/peer.sum" && grep -q "^$want_vhd " "$work/peer.sum"
}
PAIRED_PREPARE=prepare
paired "read raw $size_mib MiB" ours_raw sha_raw "sha256sum"
PAIRED_REFERENCE=1 paired "read raw $size_mib MiB vs cat" ours_raw cat_raw "cat (hashes nothing)"
PAIRED_REFERENCE=
paired "read dynamic vhd $size_mib MiB" ours_vhd qemu_vhd "qemu-img convert -O raw + sha256sum"
paired_summary 1.0 "whole-source read and hash at most the time of the peer that reads and hashes the same bytes"
