#!/usr/bin/env bash
# Remakes the seeds of the engine_meta fuzz target in fuzz/corpus/engine_meta/ (or in the
# folder given), each as small as the tools allow so that the engine's several passes over
# the disk stay cheap. Every seed is one mode byte followed by the disk:
#   fat12_live  0x04 (quick scan, live files listed) + a 34 KiB FAT12 volume from mkfs.fat
#               holding one file and one file deleted with mdel
#   gpt_empty   0x00 (quick scan) + a 64 KiB disk whose GPT (sgdisk) lists three small
#               partitions and no file system
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/corpus/engine_meta}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 TZ=UTC SOURCE_DATE_EPOCH=1797462000
cd "$work"

# 34 KiB is the smallest FAT12 mkfs.fat makes with a 16-entry root folder.
mkfs.fat -C -r 16 -i 10E47FF4 fat.img 34 >/dev/null
printf 'hello fat\n' > h.txt
printf 'gone file\n' > one.txt
mcopy -m -i fat.img h.txt ::/h.txt
mcopy -m -i fat.img one.txt ::/one.txt
mdel -i fat.img ::/one.txt
fsck.fat -n fat.img >/dev/null

# GPT takes 34 sectors at the front and 33 at the back; three 8 KiB partitions fit between.
truncate -s 64K gpt.img
sgdisk -o -a 8 -U 4F67C100-0066-0000-0001-000000000000 \
  -n 1:40:55 -n 2:56:71 -n 3:72:87 \
  -u 1:D8648CE4-37C7-41FB-B265-3CEFACAC248B -u 2:8C3A2201-0BD6-F648-4987-112B9AD28D5B \
  -u 3:F1EC42F9-EB14-1C4D-97B3-C27D776F6616 gpt.img >/dev/null
sgdisk -v gpt.img >/dev/null

mkdir -p "$out"
{ printf '\x04'; cat fat.img; } > "$out/fat12_live"
{ printf '\x00'; cat gpt.img; } > "$out/gpt_empty"
