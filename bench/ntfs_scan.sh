#!/bin/sh
# vl-bench scan against The Sleuth Kit's fls on one NTFS image with FILES files (default
# 200,000; a fifth of them deleted), made at run time with mkntfs and ntfs-3g (needs root and
# FUSE), or an image made before (IMAGE, kept as it is).
#   sh bench/ntfs_scan.sh [BUILD_DIR] [FILES] [IMAGE]
# Two cases: the deleted listing (scan, against fls -r -d -p) and the live one (scan --live,
# against fls -r -p), both with the metadata engine alone. Both sides through
# bench/lib/paired.sh: whole processes, wall clock, in turn, medians of PAIRED_RUNS (default
# 5), both pinned to the same cores (PAIRED_CORES, default 0-5), from the warm page cache.
# Each side's output is checked after its run, outside its time: fls must list files, ours
# must list candidates; after the runs, every file fls lists must be in ours (a missing one
# fails the goal). The driver alone (bench_ntfs_scan_memory, whose sink drops what it
# receives) is printed beside them with its peak RSS, as a reference. Closing line: the ratios
# (ours / fls) and the largest of them last.
set -eu
build=$(realpath -m "${1:-build}")
files=${2:-200000}
image=${3:-}
bench="$build/bin/vl-bench"
driver="$build/bin/bench_ntfs_scan_memory"
[ -x "$bench" ] || { echo "no $bench: build first" >&2; exit 2; }
[ -x "$driver" ] || { echo "no $driver: build the target bench_ntfs_scan_memory" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
mnt="$work/mnt"
mkdir "$mnt"
cleanup() { fusermount -u "$mnt" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
. "$root/bench/lib/paired.sh"
. "$root/bench/lib/ntfs_files_volume.sh"
paired_missing fls python3 taskset
cores=${PAIRED_CORES:-0-5}

if [ -n "$image" ] && [ -f "$image" ]; then
  img=$image
else
  paired_missing mkntfs ntfs-3g fusermount
  img=${image:-"$work/ntfs.img"}
  echo "making $files files ..." >&2
  make_ntfs_files_volume "$img" "$mnt" "$files"
fi

prepare() {
  if [ "$1" = ours ]; then rm -f "$work/ours.jsonl"; else rm -f "$work/fls.txt"; fi
  sync
  cat "$img" > /dev/null
}
listing_flag=""
fls_flag=""
ours() {
  # shellcheck disable=SC2086
  taskset -c "$cores" "$bench" scan "$img" --engines native.meta $listing_flag > "$work/ours.jsonl" &&
    grep -q '"candidate_id"' "$work/ours.jsonl"
}
peer() {
  # shellcheck disable=SC2086
  taskset -c "$cores" fls -r $fls_flag -p -f ntfs "$img" > "$work/fls.txt" && grep -q '^[-r]/r' "$work/fls.txt"
}
missing() {  # the files fls listed that ours did not, as a JSON object
  python3 - "$work/ours.jsonl" "$work/fls.txt" <<'PY'
import json, sys
paths = set()
for line in open(sys.argv[1]):
    j = json.loads(line)
    if j.get("original_path"):
        paths.add(j["original_path"])
listed = set()
for line in open(sys.argv[2]):
    head, _, name = line.rstrip("\n").partition(":\t")
    kind = head.split()[0]
    inode = head.split()[-1].split("-")[0]
    if kind.endswith("d") or name.startswith("$") or int(inode) < 24:
        continue
    listed.add(name.replace(" (realloc)", ""))
print(json.dumps({"fls_files": len(listed), "missing": len(listed - paths), "ours_candidates": len(paths)}))
PY
}
PAIRED_PREPARE=prepare
PAIRED_RUNS=${PAIRED_RUNS:-5}
for listing in deleted live; do
  if [ $listing = live ]; then listing_flag=--live; fls_flag=; else listing_flag=; fls_flag=-d; fi
  paired "ntfs $files files, $listing" ours peer "fls -r $fls_flag -p"
  if [ "$paired_ours_ok" = true ] && [ "$paired_peer_ok" = true ]; then
    check=$(missing)
    echo "{\"case\":\"ntfs $files files, $listing\",\"check\":$check}"
    case $check in
      *'"missing": 0,'*) ;;
      *) paired_fail "ntfs $files files, $listing: files fls lists missing from ours" ;;
    esac
  fi
  # The driver alone, a reference: its time and peak RSS (median of the same number of runs).
  python3 - "$driver" "$img" "$listing_flag" "$cores" "$PAIRED_RUNS" <<'PY'
import json, statistics, subprocess, sys, time
driver, img, flag, cores, runs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
walls, rss = [], []
for _ in range(runs):
    t = time.monotonic()
    out = subprocess.run(["taskset", "-c", cores, driver, img] + ([flag] if flag else []),
                         check=True, capture_output=True, text=True).stdout
    walls.append(time.monotonic() - t)
    rss.append(json.loads(out)["peak_rss_kib"])
print(json.dumps({"reference": "driver alone, " + (flag or "deleted"), "seconds": round(statistics.median(walls), 3),
                  "peak_rss_kib": statistics.median(rss)}))
PY
done
paired_summary 0.5 "every listing at most 0.5x fls, nothing fls lists missing"
