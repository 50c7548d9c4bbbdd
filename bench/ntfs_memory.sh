#!/bin/sh
# Memory of the NTFS scan against the volume's size, over volumes made with mkntfs and ntfs-3g
# (needs FUSE): an empty one and one of each size in SIZES. Three peaks (RSS) for each:
#   - the App's scan: `vl-bench scan --live --engines native.meta --wait-check`, the scan job
#     with the metadata engine listing every file, and the content check that follows its end
#     as the App runs it (the classifier's runtime, its session and the check's batches);
#   - the listing alone: the same without --wait-check, which calls the check off before it
#     starts (the runtime is still loaded once a found file needs the check, not its session);
#   - the driver alone (bench_ntfs_scan_memory, whose sink drops what it receives).
# For each size: the peak above the empty volume's, and that divided by the files.
#
#   bench/ntfs_memory.sh [BUILD_DIR] [SIZES]    (defaults: build, "1000 16000 30000 60000")
#
# Each figure is the median of RUNS (default 5) runs, the three taken in turn, each pinned to
# PAIRED_CORES (default 0-5). Prints one JSON line per volume, then the closing line: the bytes
# per file of each size for each, and whether every size of 1,000 files and more stays within
# the goal (400 bytes a file above the empty volume), held against all three.
# "classifier_loaded" says whether the classifier's runtime was mapped in the App's scan (when
# it is installed), as the peak then holds it; the driver's figures hold none of it.
set -eu
build=$(realpath -m "${1:-build}")
sizes=${2:-"1000 16000 30000 60000"}
runs=${RUNS:-5}
cores=${PAIRED_CORES:-0-5}
bench="$build/bin/vl-bench"
driver="$build/bin/bench_ntfs_scan_memory"
work=$(mktemp -d "${TMPDIR:-/tmp}/vl-ntfs-memory.XXXXXX")
cleanup() { fusermount -u "$work/mnt" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT INT TERM
for tool in mkntfs ntfs-3g fusermount python3 taskset; do
  command -v $tool >/dev/null 2>&1 || { echo "{\"error\":\"$tool is not installed\"}"; exit 2; }
done
[ -x "$bench" ] || { echo "missing $bench" >&2; exit 2; }
[ -x "$driver" ] || { echo "missing $driver: build the target bench_ntfs_scan_memory" >&2; exit 2; }
mkdir "$work/mnt"

median() { echo "$@" | tr ' ' '\n' | grep . | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

for n in 0 $sizes; do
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
  cat "$img" > /dev/null
  app=""; ours=""; drv=""; loaded=false
  run=0
  while [ $run -lt "$runs" ]; do
    run=$((run + 1))
    /usr/bin/time -f %M -o "$work/rss.txt" taskset -c "$cores" "$bench" scan "$img" --live --engines native.meta \
      --wait-check > "$work/out.jsonl" &
    pid=$!
    # Whether the classifier's runtime is mapped, looked at while the scan runs.
    while kill -0 $pid 2>/dev/null; do
      for p in $(pgrep -P $pid 2>/dev/null) $pid; do
        grep -q onnxruntime "/proc/$p/maps" 2>/dev/null && loaded=true
      done
      sleep 0.005
    done
    wait $pid
    found=$(grep -c '"candidate_id"' "$work/out.jsonl" || true)
    [ "$found" -ge "$n" ] || { echo "{\"error\":\"$found of $n files listed\"}"; exit 1; }
    app="$app $(cat "$work/rss.txt")"
    /usr/bin/time -f %M -o "$work/rss.txt" taskset -c "$cores" "$bench" scan "$img" --live --engines native.meta \
      > "$work/out.jsonl"
    found=$(grep -c '"candidate_id"' "$work/out.jsonl" || true)
    [ "$found" -ge "$n" ] || { echo "{\"error\":\"$found of $n files listed\"}"; exit 1; }
    ours="$ours $(cat "$work/rss.txt")"
    taskset -c "$cores" "$driver" "$img" --live > "$work/driver.json"
    drv="$drv $(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["peak_rss_kib"])' "$work/driver.json")"
  done
  a=$(median $app); o=$(median $ours); d=$(median $drv)
  echo "{\"files\":$n,\"app_scan_peak_rss_kib\":$a,\"listing_peak_rss_kib\":$o,\"driver_peak_rss_kib\":$d,\"classifier_loaded\":$loaded,\"app_scan_runs_kib\":\"${app# }\",\"listing_runs_kib\":\"${ours# }\",\"driver_runs_kib\":\"${drv# }\"}"
  echo "$n $a $o $d" >> "$work/figures.txt"
  rm -f "$img"
done
python3 - "$work/figures.txt" "$(cut -d' ' -f1-3 /proc/loadavg)" <<'PY'
import json, sys
rows = [tuple(int(x) for x in line.split()) for line in open(sys.argv[1])]
names = ("app_scan", "listing", "driver")
(_, *empty), rest = rows[0], rows[1:]
out = {"empty_kib": dict(zip(names, empty)), "above_empty_kib": {}, "bytes_per_file": {}}
met = True
for n, *peaks in rest:
    above = [p - e for p, e in zip(peaks, empty)]
    out["above_empty_kib"][str(n)] = dict(zip(names, above))
    out["bytes_per_file"][str(n)] = dict(zip(names, (round(a * 1024 / n) for a in above)))
    if n >= 1000 and max(out["bytes_per_file"][str(n)].values()) > 400:
        met = False
out.update({"goal": 400, "goal_text": "at most 400 bytes a file above the empty volume, the App's scan's included, from 1,000 files up",
            "goal_met": met, "load": sys.argv[2]})
print(json.dumps(out))
PY
