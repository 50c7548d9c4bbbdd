#!/bin/sh
# vl-bench scan against The Sleuth Kit's fls on one NTFS image with 200,000 files (a fifth
# of them deleted), made at run time with mkntfs and ntfs-3g (needs root and FUSE).
#   sh bench/ntfs_scan.sh [BUILD_DIR] [FILES]
# Prints both times, the speed-up, and whether every file fls lists was found.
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

# Both tools read from the page cache, not from the disk.
cat "$img" > /dev/null
t0=$(date +%s.%N)
"$bench" scan "$img" > "$work/ours.jsonl"
t1=$(date +%s.%N)
fls -r -d -p -f ntfs "$img" > "$work/fls.txt"
t2=$(date +%s.%N)

python3 - "$work/ours.jsonl" "$work/fls.txt" "$t0" "$t1" "$t2" <<'PY'
import json, sys
ours, fls, t0, t1, t2 = sys.argv[1], sys.argv[2], *map(float, sys.argv[3:])
paths = set()
summary = {}
with open(ours) as f:
    for line in f:
        j = json.loads(line)
        if "summary" in j:
            summary = j["summary"]
        elif j.get("original_path"):
            paths.add(j["original_path"])
listed = missing = 0
with open(fls) as f:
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
ours_s, fls_s = t1 - t0, t2 - t1
print(json.dumps({"vl_bench_seconds": round(ours_s, 3), "fls_seconds": round(fls_s, 3),
                  "speedup": round(fls_s / ours_s, 2) if ours_s > 0 else None,
                  "fls_files": listed, "missing": missing,
                  "candidates": summary.get("candidates_found"), "warnings": summary.get("warnings")}))
PY
