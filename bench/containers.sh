#!/bin/sh
# Reads each virtual-disk container format with `vl-bench read` and with
# `qemu-img convert -O raw` followed by `sha256sum` of its output (vl-bench hashes what it
# reads, so both sides decode and hash), on images made in this run from one raw disk
# (random, compressible and empty stripes). Prints one paired line per image, then the
# ratio: the largest ours / peer (below 1 we are faster; goal at most 1.0).
# Usage: bench/containers.sh [SIZE_MIB]   (default 256; VL_BENCH overrides the binary)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
bench=${VL_BENCH:-$root/build/bin/vl-bench}
# The script works in its own scratch folder: a path given relative to here is made whole.
case $bench in /*) ;; *) bench=$PWD/$bench ;; esac
size_mib=${1:-256}
[ -x "$bench" ] || { echo "vl-bench not found at $bench (build first)" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vl-containers.XXXXXX")
. "$root/bench/lib/paired.sh"
paired_missing qemu-img sha256sum
# qemu-img writes its raw output; put it in memory when we can so that the disk does
# not weigh on its side of the comparison.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then out=$(mktemp -d /dev/shm/vl-containers.XXXXXX); else out=$work; fi
trap 'rm -rf "$work" "$out"' EXIT


# The raw disk: 4 MiB stripes, in turn random, text, empty, half random.
raw=$work/raw.img
. "$root/bench/striped_disk.sh"
make_striped_disk "$raw" "$size_mib"

# name  qemu-img convert options
variants="qcow2 -O qcow2
qcow2-compressed -O qcow2 -c
qcow2-v2-512 -O qcow2 -o compat=0.10,cluster_size=512
vmdk-monolithicSparse -O vmdk -o subformat=monolithicSparse
vmdk-streamOptimized -O vmdk -o subformat=streamOptimized
vmdk-monolithicFlat -O vmdk -o subformat=monolithicFlat
vhdx-dynamic -O vhdx -o subformat=dynamic
vhdx-fixed -O vhdx -o subformat=fixed"

# Ours reads and hashes; the peer converts to raw and hashes its output: the same work. Both
# through bench/lib/paired.sh (whole process, wall clock, in turn, medians of PAIRED_RUNS, at
# least 3), each from a warm page cache, each side failed unless its hash is the raw disk's.
warm() { rm -f "$out/out.raw"; cat "$work/$name"/* > /dev/null; }
ours() {
  "$bench" read "$img" > "$work/vl.jsonl" || return 1
  grep '"sha256"' "$work/vl.jsonl" | tail -n 1 | grep -q "\"$raw_sha\""
}
qemu_peer() {
  qemu-img convert -f "$fmt" -O raw "$img" "$out/out.raw" || return 1
  [ "$(sha256sum "$out/out.raw" | cut -d' ' -f1)" = "$raw_sha" ]
}
PAIRED_PREPARE=warm
echo "$variants" > "$work/variants.txt"
while read -r name opts; do
  mkdir -p "$work/$name"
  ext=${name%%-*}
  img=$work/$name/disk.$ext
  # shellcheck disable=SC2086  # the options are words
  qemu-img convert -f raw $opts "$raw" "$img"
  fmt=$ext
  paired "$name, $size_mib MiB" ours qemu_peer "qemu-img convert -O raw + sha256sum"
  rm -rf "${work:?}/$name" "$out/out.raw"
done < "$work/variants.txt"
paired_summary 1.0 "reading and hashing each container at most 1.0x qemu-img convert + sha256sum"
