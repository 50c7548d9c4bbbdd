#!/bin/sh
# vl-bench scan against The Sleuth Kit's fls on one NTFS image with 200,000 files (a fifth
# of them deleted), made at run time with mkntfs and ntfs-3g (needs root and FUSE), or an
# image made before (IMAGE, kept as it is).
#   sh bench/ntfs_scan.sh [BUILD_DIR] [FILES] [IMAGE]
# Compares the deleted listing (scan, fls -r -d -p) and the live one (scan --live, fls -r -p):
# both times (wall and CPU), the speed-ups, and whether every file fls lists was found. The
# driver alone (bench_ntfs_scan_memory, whose sink drops what it receives) gives its time
# and peak RSS for both listings; vl-bench prints each candidate of a lone volume as it is
# found and keeps none.
set -eu
build=${1:-build}
files=${2:-200000}
image=${3:-}
bench="$build/bin/vl-bench"
driver="$build/bin/bench_ntfs_scan_memory"
[ -x "$bench" ] || { echo "no $bench: build first" >&2; exit 2; }
[ -x "$driver" ] || { echo "no $driver: build the target bench_ntfs_scan_memory" >&2; exit 2; }
for tool in fls python3; do
  command -v $tool >/dev/null 2>&1 || { echo "missing $tool" >&2; exit 2; }
done
work=$(mktemp -d)
mnt="$work/mnt"
mkdir "$mnt"
cleanup() { fusermount -u "$mnt" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

if [ -n "$image" ] && [ -f "$image" ]; then
  img=$image
else
  for tool in mkntfs ntfs-3g fusermount; do
    command -v $tool >/dev/null 2>&1 || { echo "missing $tool" >&2; exit 2; }
  done
  img=${image:-"$work/ntfs.img"}
  truncate -s 2G "$img"
  mkntfs -F -q -Q -c 4096 "$img" >/dev/null 2>&1
  ntfs-3g -o big_writes "$img" "$mnt"
  echo "making $files files ..." >&2
  python3 - "$mnt" "$files" <<'PY'
import os, sys
root, total = sys.argv[1], int(sys.argv[2])
per_dir = 1000
for i in range(total):
    d = os.path.join(root, "dir%04d" % (i // per_dir))
    if i % per_dir == 0:
        os.mkdir(d)
    size = 200 if i % 10 else 6000  # most resident, every tenth in clusters
    with open(os.path.join(d, "file%06d.dat" % i), "wb") as f:
        f.write(bytes([i & 0xFF]) * size)
for i in range(0, total, 5):
    os.remove(os.path.join(root, "dir%04d" % (i // per_dir), "file%06d.dat" % i))
PY
  fusermount -u "$mnt"
fi

# Every tool reads from the page cache, not from the disk; each runs three times, taking
# turns, and its best wall time and CPU time count (the machine may be shared: the load
# average is printed with the figures).
cat "$img" > /dev/null
python3 - "$bench" "$driver" "$img" "$work" <<'PY'
import json, os, resource, subprocess, sys, time
bench, driver, img, work = sys.argv[1:5]

def timed(cmd, out):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t = time.monotonic()
    with open(out, "wb") as f:
        subprocess.run(cmd, stdout=f, check=True)
    wall = time.monotonic() - t
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)

def fls_paths(path):
    out = set()
    with open(path) as f:
        for line in f:
            head, _, name = line.rstrip("\n").partition(":\t")
            kind = head.split()[0]
            inode = head.split()[-1].split("-")[0]
            if kind.endswith("d") or name.startswith("$") or int(inode) < 24:
                continue
            out.add(name.replace(" (realloc)", ""))
    return out

def our_paths(path):
    paths, summary = set(), {}
    with open(path) as f:
        for line in f:
            j = json.loads(line)
            if "summaries" in j:
                summary = j["summaries"][0]
            elif j.get("original_path"):
                paths.add(j["original_path"])
    return paths, summary

best = lambda runs, i: min(r[i] for r in runs)
result = {"load_average_before": round(os.getloadavg()[0], 1)}
for listing, ours_flag, fls_flags in (("deleted", [], ["-d"]), ("live", ["--live"], [])):
    ours_out, fls_out = os.path.join(work, "ours.jsonl"), os.path.join(work, "fls.txt")
    drv_out = os.path.join(work, "driver.json")
    ours, fls, drv = [], [], []
    for _ in range(3):
        ours.append(timed([bench, "scan", img, "--engines", "native.meta"] + ours_flag, ours_out))
        fls.append(timed(["fls", "-r"] + fls_flags + ["-p", "-f", "ntfs", img], fls_out))
        drv.append(timed(["/usr/bin/time", "-f", "%M", "-o", drv_out + ".rss", driver, img] + ours_flag, drv_out))
    paths, summary = our_paths(ours_out)
    listed = fls_paths(fls_out)
    with open(drv_out + ".rss") as f:
        driver_rss_kib = int(f.read().split()[-1])
    result[listing] = {
        "vl_bench_seconds": round(best(ours, 0), 3), "fls_seconds": round(best(fls, 0), 3),
        "speedup": round(best(fls, 0) / best(ours, 0), 2),
        "vl_bench_cpu_seconds": round(best(ours, 1), 3), "fls_cpu_seconds": round(best(fls, 1), 3),
        "cpu_speedup": round(best(fls, 1) / best(ours, 1), 2),
        "driver_seconds": round(best(drv, 0), 3), "driver_speedup": round(best(fls, 0) / best(drv, 0), 2),
        "driver_peak_rss_mb": round(driver_rss_kib / 1024, 1),
        "fls_files": len(listed), "missing": len(listed - paths),
        "candidates": summary.get("candidates_found"), "warnings": summary.get("warnings")}
result["load_average_after"] = round(os.getloadavg()[0], 1)
print(json.dumps(result))
PY
