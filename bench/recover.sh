#!/bin/sh
# Copy-out: `vl-bench recover` of a set of files on a FAT32 image (every file written,
# flushed, read back from the device and hashed) against `cp` of the same files, `sync`, and
# `sha256sum` of the copies read back from the disk (their cached pages dropped first), the
# hashes compared with the originals'. Both sides through bench/lib/paired.sh: the whole
# process, wall clock, in turn, medians of PAIRED_RUNS (at least 3).
#
#   bench/recover.sh [VL_BENCH] [SIZE_MIB]     (defaults: build/bin/vl-bench, 2048; files of
#                                               32 MiB, SIZE_MIB at least 32)
#
# Prints the paired line, then the ratio (ours / peer; goal at most 1.25, 0.8x the throughput).
set -eu
bench=${1:-build/bin/vl-bench}
size_mib=${2:-2048}
work=$(mktemp -d "${TMPDIR:-/tmp}/vl-recover-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
export MTOOLS_SKIP_CHECK=1
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib/paired.sh"
paired_missing mkfs.fat mcopy sha256sum dd

# 32 MiB files of random bytes: nothing compresses, nothing is skipped.
count=$((size_mib / 32))
mkdir "$work/files"
i=0
while [ $i -lt $count ]; do
  head -c $((32 << 20)) /dev/urandom > "$work/files/file$i.bin"
  i=$((i + 1))
done
image_kib=$(( (size_mib + size_mib / 8 + 64) * 1024 ))
# Enough clusters for FAT32 (mtools reads a small cluster count as FAT16).
spc=64
while [ $spc -gt 1 ] && [ $((image_kib * 2 / spc)) -lt 70000 ]; do spc=$((spc / 2)); done
mkfs.fat -F 32 -s $spc -n RECBENCH -C "$work/fat.img" "$image_kib" >/dev/null
mcopy -i "$work/fat.img" "$work/files/"* ::/
bytes=$(du -sb "$work/files" | cut -f1)

(cd "$work/files" && sha256sum -- *) > "$work/files.sha"

# Both sides start with their source in the page cache and nothing of the last run's output
# left (removed and synced outside the time). Ours writes, flushes and reads each file back
# from the device; the peer copies, syncs, drops its copies from the page cache and hashes
# them, so that its read-back comes from the disk too, and compares the hashes with the
# originals'.
prepare() {
  rm -rf "$work/ours" "$work/theirs"; mkdir "$work/ours"; sync
  cat "$work/fat.img" "$work/files/"* > /dev/null
}
ours() {
  "$bench" recover "$work/fat.img" --to "$work/ours" --live --engines native.meta > "$work/ours.jsonl" || return 1
  [ "$(grep -c '"extraction_ok":true' "$work/ours.jsonl")" -eq "$count" ]
}
peer() {
  cp -r "$work/files" "$work/theirs" && sync || return 1
  for f in "$work/theirs/"*; do dd if="$f" iflag=nocache count=0 status=none || return 1; done
  (cd "$work/theirs" && sha256sum -- *) > "$work/theirs.sha" || return 1
  cmp -s "$work/files.sha" "$work/theirs.sha"
}
PAIRED_PREPARE=prepare
paired "recover $count files, $bytes bytes" ours peer "cp + sync + sha256sum (read back from disk)"
paired_summary 1.25 "copy-out at least 0.8x the throughput of cp + sync + sha256sum read back (ours / peer at most 1.25)"
