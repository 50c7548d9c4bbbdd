#!/bin/sh
# Reads each virtual-disk container format with `vl-bench read` and with
# `qemu-img convert -O raw`, on images made in this run from one raw disk (random,
# compressible and empty stripes), and prints one JSON line per image:
#   {"image","vl_seconds","qemu_seconds","qemu_hash_seconds","speedup","speedup_vs_qemu_and_hash","sha256_ok"}
# then a closing {"seconds"} line. speedup > 1 means vl-bench was faster. vl-bench hashes what
# it reads (SHA-256); qemu_hash_seconds is `openssl dgst -sha256` of qemu-img's output, so that
# speedup_vs_qemu_and_hash compares the same work: decoding plus hashing.
# Usage: bench/containers.sh [SIZE_MIB]   (default 256; VL_BENCH overrides the binary)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
bench=${VL_BENCH:-$root/build/bin/vl-bench}
size_mib=${1:-256}
[ -x "$bench" ] || { echo "vl-bench not found at $bench (build first)" >&2; exit 2; }
command -v qemu-img >/dev/null || { echo "qemu-img is not installed" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vl-containers.XXXXXX")
# qemu-img writes its raw output; put it in memory when we can so that the disk does
# not weigh on its side of the comparison.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then out=$(mktemp -d /dev/shm/vl-containers.XXXXXX); else out=$work; fi
trap 'rm -rf "$work" "$out"' EXIT

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
start_all=$(now)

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

echo "$variants" | while read -r name opts; do
  mkdir -p "$work/$name"
  ext=${name%%-*}
  img=$work/$name/disk.$ext
  # shellcheck disable=SC2086  # the options are words
  qemu-img convert -f raw $opts "$raw" "$img"
  fmt=$ext

  cat "$work/$name"/* >/dev/null  # both sides start from a warm page cache
  t0=$(now)
  line=$("$bench" read "$img" | grep '"sha256"' | tail -n 1)
  t1=$(now)
  vl_sha=$(echo "$line" | sed -n 's/.*"sha256" *: *"\([0-9a-f]*\)".*/\1/p')

  t2=$(now)
  qemu-img convert -f "$fmt" -O raw "$img" "$out/out.raw"
  t3=$(now)
  if command -v openssl >/dev/null; then
    openssl dgst -sha256 "$out/out.raw" >/dev/null
  else
    sha256sum "$out/out.raw" >/dev/null
  fi
  t4=$(now)
  rm -f "$out/out.raw"

  vl_s=$(elapsed "$t0" "$t1")
  qemu_s=$(elapsed "$t2" "$t3")
  hash_s=$(elapsed "$t3" "$t4")
  ok=false
  [ "$vl_sha" = "$raw_sha" ] && ok=true
  printf '{"image":"%s","size_mib":%s,"vl_seconds":%s,"qemu_seconds":%s,"qemu_hash_seconds":%s,"speedup":%s,"speedup_vs_qemu_and_hash":%s,"sha256_ok":%s}\n' \
    "$name" "$size_mib" "$vl_s" "$qemu_s" "$hash_s" \
    "$(awk -v q="$qemu_s" -v v="$vl_s" 'BEGIN { printf "%.2f", (v > 0 ? q / v : 0) }')" \
    "$(awk -v q="$qemu_s" -v h="$hash_s" -v v="$vl_s" 'BEGIN { printf "%.2f", (v > 0 ? (q + h) / v : 0) }')" "$ok"
  rm -rf "${work:?}/$name"
done
printf '{"seconds":%s}\n' "$(elapsed "$start_all" "$(now)")"
