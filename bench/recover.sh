#!/bin/sh
# Copy-out throughput: `vl-bench recover` of a set of files on a FAT32 image (every file
# written, flushed, read back from the device and hashed) against `cp` of the same files
# followed by `sha256sum` of the copies, in the same run. Goal: at least 0.8x the combined
# throughput of cp and sha256sum, the read-back included.
#
#   bench/recover.sh [VL_BENCH] [SIZE_MIB]     (defaults: build/bin/vl-bench, 2048)
#
# Prints one JSON line per tool and a closing line with the ratio.
set -eu
bench=${1:-build/bin/vl-bench}
size_mib=${2:-2048}
work=$(mktemp -d "${TMPDIR:-/tmp}/vl-recover-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
export MTOOLS_SKIP_CHECK=1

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

now() { date +%s.%N; }
mkdir "$work/ours"
sync
t0=$(now)
"$bench" recover "$work/fat.img" --to "$work/ours" --live --engines native.meta > "$work/ours.jsonl"
t1=$(now)
cp -r "$work/files" "$work/theirs"
sync
sha256sum "$work/theirs/"* > "$work/theirs.sha"
t2=$(now)

ours=$(awk "BEGIN { print $t1 - $t0 }")
theirs=$(awk "BEGIN { print $t2 - $t1 }")
recovered=$(grep -c '"extraction_ok":true' "$work/ours.jsonl" || true)
printf '{"tool":"vl-bench recover","files":%d,"bytes":%d,"seconds":%.3f,"mib_per_s":%.1f}\n' \
  "$recovered" "$bytes" "$ours" "$(awk "BEGIN { print $bytes / 1048576 / $ours }")"
printf '{"tool":"cp + sha256sum","files":%d,"bytes":%d,"seconds":%.3f,"mib_per_s":%.1f}\n' \
  "$count" "$bytes" "$theirs" "$(awk "BEGIN { print $bytes / 1048576 / $theirs }")"
printf '{"ratio":%.2f,"goal":0.8}\n' "$(awk "BEGIN { print $theirs / $ours }")"
