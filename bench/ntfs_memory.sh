#!/bin/sh
# Memory per file of the App's scan job on NTFS: peak RSS of `vl-bench scan --live` (the
# metadata engine) over three volumes made with mkntfs and ntfs-3g (needs FUSE): empty, FILES
# and twice FILES files. What the job holds per file is the growth from FILES to 2 x FILES,
# divided by FILES; the growth from the empty volume to FILES also holds what appears once
# there is any file to check and stays the same size after (the content classifier's runtime
# and model, the block cache filling to its bound), and is printed beside it.
#
#   bench/ntfs_memory.sh [VL_BENCH] [FILES]    (defaults: build/bin/vl-bench, 30000)
#
# Each figure is the median of three runs. Prints one JSON line per volume, then
# {"bytes_per_file", "bytes_per_file_from_empty", "goal": 400, "goal_met"}.
set -eu
bench=$(realpath -m "${1:-build/bin/vl-bench}")
files=${2:-30000}
work=$(mktemp -d "${TMPDIR:-/tmp}/vl-ntfs-memory.XXXXXX")
cleanup() { fusermount -u "$work/mnt" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT INT TERM
for tool in mkntfs ntfs-3g fusermount python3; do
  command -v $tool >/dev/null 2>&1 || { echo "{\"error\":\"$tool is not installed\"}"; exit 2; }
done
[ -x "$bench" ] || { echo "missing $bench" >&2; exit 2; }
mkdir "$work/mnt"

rss=""
for n in 0 "$files" $((files * 2)); do
  img="$work/ntfs$n.img"
  truncate -s $(( (n / 1000 + 64) * 2 ))M "$img"
  mkntfs -F -q -Q -c 4096 "$img" >/dev/null 2>&1
  ntfs-3g -o big_writes "$img" "$work/mnt"
  python3 - "$work/mnt" "$n" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, f"D{i // 300:03d}")
    if i % 300 == 0:
        os.makedirs(d)
    with open(os.path.join(d, f"file{i:06d}.txt"), "w") as f:
        f.write(f"file {i}\n")
PY
  fusermount -u "$work/mnt"
  runs=""
  for run in 1 2 3; do
    /usr/bin/time -f %M -o "$work/rss.txt" "$bench" scan "$img" --live --engines native.meta > "$work/out.jsonl"
    found=$(grep -c '"candidate_id"' "$work/out.jsonl" || true)
    [ "$found" -ge "$n" ] || { echo "{\"error\":\"$found of $n files listed\"}"; exit 1; }
    runs="$runs $(cat "$work/rss.txt")"
  done
  kib=$(echo $runs | tr ' ' '\n' | sort -n | sed -n 2p)
  echo "{\"files\":$n,\"peak_rss_kib\":$kib,\"runs_kib\":\"${runs# }\"}"
  rss="$rss $kib"
  rm -f "$img"
done
set -- $rss
awk -v e="$1" -v a="$2" -v b="$3" -v n="$files" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
  per = (b - a) * 1024 / n; from_empty = (a - e) * 1024 / n
  printf "{\"bytes_per_file\":%.0f,\"bytes_per_file_from_empty\":%.0f,\"goal\":400,\"goal_met\":%s,\"load\":\"%s\"}\n",
    per, from_empty, per <= 400 ? "true" : "false", load }'
