#!/bin/sh
# vl-bench scan against The Sleuth Kit's fls on one NTFS image with 200,000 files (a fifth
# of them deleted), made at run time with mkntfs and ntfs-3g (needs root and FUSE).
#   sh bench/ntfs_scan.sh [BUILD_DIR] [FILES]
# Prints both times (wall and CPU), the speed-ups, and whether every file fls lists was found.
set -eu
build=${1:-build}
files=${2:-200000}
bench="$build/bin/vl-bench"
[ -x "$bench" ] || { echo "no $bench: build first" >&2; exit 2; }
for tool in mkntfs ntfs-3g fusermount fls python3; do
  command -v $tool >/dev/null 2>&1 || { echo "missing $tool" >&2; exit 2; }
done
work=$(mktemp -d)
mnt="$work/mnt"
mkdir "$mnt"
cleanup() { fusermount -u "$mnt" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

img="$work/ntfs.img"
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

# Both tools read from the page cache, not from the disk; each runs three times, taking
# turns, and its best wall time and CPU time count (the machine may be shared).
cat "$img" > /dev/null
python3 - "$bench" "$img" "$work" <<'PY'
import json, os, resource, subprocess, sys, time
bench, img, work = sys.argv[1:4]
ours_out, fls_out = os.path.join(work, "ours.jsonl"), os.path.join(work, "fls.txt")

def timed(cmd, out):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t = time.monotonic()
    with open(out, "wb") as f:
        subprocess.run(cmd, stdout=f, check=True)
    wall = time.monotonic() - t
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)

ours, fls = [], []
for _ in range(3):
    ours.append(timed([bench, "scan", img, "--engines", "native.meta"], ours_out))
    fls.append(timed(["fls", "-r", "-d", "-p", "-f", "ntfs", img], fls_out))

paths, summary = set(), {}
with open(ours_out) as f:
    for line in f:
        j = json.loads(line)
        if "summaries" in j:
            summary = j["summaries"][0]
        elif j.get("original_path"):
            paths.add(j["original_path"])
listed = missing = 0
with open(fls_out) as f:
    for line in f:
        head, _, path = line.rstrip("\n").partition(":\t")
        kind = head.split()[0]
        inode = head.split()[-1].split("-")[0]
        if kind.endswith("d") or path.startswith("$") or int(inode) < 24:
            continue
        path = path.replace(" (realloc)", "")
        listed += 1
        if path not in paths:
            missing += 1
best = lambda runs, i: min(r[i] for r in runs)
print(json.dumps({"vl_bench_seconds": round(best(ours, 0), 3), "fls_seconds": round(best(fls, 0), 3),
                  "speedup": round(best(fls, 0) / best(ours, 0), 2),
                  "vl_bench_cpu_seconds": round(best(ours, 1), 3), "fls_cpu_seconds": round(best(fls, 1), 3),
                  "cpu_speedup": round(best(fls, 1) / best(ours, 1), 2),
                  "fls_files": listed, "missing": missing,
                  "candidates": summary.get("candidates_found"), "warnings": summary.get("warnings")}))
PY
