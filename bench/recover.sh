#!/bin/sh
# Copy-out from a file system image: `vl-bench recover` (the metadata engine's scan, then every
# file copied out, flushed, read back from the device and hashed) against The Sleuth Kit's
# `tsk_recover` of the same image followed by `sync`. Both sides through bench/lib/paired.sh:
# the whole process, wall clock, in turn, medians of PAIRED_RUNS (default 5), both pinned to
# the same cores (PAIRED_CORES, default 0-5).
#
#   bench/recover.sh [VL_BENCH] [KIND] [SIZE] [WORKDIR]
#     KIND ext4 (default): SIZE files (default 100000, 200 folders, a tenth deleted with
#          debugfs; the image of bench/ext_scan.sh, ext4-SIZE.img, serves as it is); the
#          deleted files are copied out (tsk_recover's default).
#     KIND ntfs: SIZE files (default 200000; mkntfs and ntfs-3g, needs FUSE; most resident,
#          every tenth in clusters, a fifth deleted); the deleted files are copied out.
#     KIND fat32: SIZE MiB of 32 MiB files of random bytes (default 2048); the live files are
#          copied out (vl-bench --live, tsk_recover -a).
#     WORKDIR keeps the image between runs (default: a temporary folder, removed at exit).
#
# Both sides start with the image in the page cache and nothing of their last output left
# (removed and synced outside the time). After the runs, each side's last output is checked
# outside the time: the files it wrote and their bytes against what the image was made with
# (ours must hold every file the peer wrote, byte for byte). Prints the paired line, what was
# checked and ours's bytes_read, then the ratio (ours / peer; goal at most 1.0).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
bench=$(realpath -m "${1:-$root/build/bin/vl-bench}")
kind=${2:-ext4}
size=${3:-}
keep=${4:-}
if [ -n "$keep" ]; then
  work=$(realpath -m "$keep"); mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/vl-recover-bench.XXXXXX")
fi
out=$(mktemp -d "$work/out.XXXXXX")
cleanup() {
  fusermount -u "$work/mnt" 2>/dev/null || true
  rm -rf "$out"
  [ -n "$keep" ] || rm -rf "$work"
}
trap cleanup EXIT INT TERM
[ -x "$bench" ] || { echo "missing $bench" >&2; exit 2; }
PAIRED_LOGS=$out/paired-logs
. "$root/bench/lib/paired.sh"
. "$root/bench/lib/ntfs_files_volume.sh"
paired_missing tsk_recover python3 taskset sha256sum
cores=${PAIRED_CORES:-0-5}

case $kind in
  ext4)
    paired_missing mke2fs debugfs
    files=${size:-100000}
    image=$work/ext4-$files.img
    ours_flags=""; peer_flags=""
    if [ ! -f "$image" ]; then
      # Named and filled as bench/ext_scan.sh makes its volume, so that one image serves both.
      python3 - "$work/tree" "$files" "$work/rm.txt" <<'PY'
import os, sys
root, files, rm = sys.argv[1], int(sys.argv[2]), sys.argv[3]
dirs = 200
per = files // dirs
dw, fw = len(str(dirs - 1)), len(str(per - 1))
os.mkdir(root)
with open(rm, "w") as r:
    for d in range(dirs):
        dn = "D%0*d" % (dw, d)
        os.mkdir(os.path.join(root, dn))
        for f in range(per):
            fn = "F%0*d" % (fw, f)
            with open(os.path.join(root, dn, fn + ".txt"), "w") as h:
                h.write("file %s in folder %s\n" % (fn[1:], dn[1:]))
            if f % 10 == 7:
                r.write("rm /%s/%s.txt\n" % (dn, fn))
PY
      mke2fs -q -F -t ext4 -b 4096 -N $((files + 4096)) -d "$work/tree" "$image.tmp" $((files * 8 + 256 * 1024))k >/dev/null
      debugfs -w -f "$work/rm.txt" "$image.tmp" >/dev/null 2>&1
      rm -rf "$work/tree" "$work/rm.txt"
      mv "$image.tmp" "$image"
    fi
    ;;
  ntfs)
    paired_missing mkntfs ntfs-3g fusermount
    files=${size:-200000}
    image=$work/ntfs-$files.img
    ours_flags=""; peer_flags=""
    if [ ! -f "$image" ]; then
      make_ntfs_files_volume "$image.tmp" "$work/mnt" "$files"
      mv "$image.tmp" "$image"
    fi
    ;;
  fat32)
    paired_missing mkfs.fat mcopy
    export MTOOLS_SKIP_CHECK=1
    size_mib=${size:-2048}
    files=$((size_mib / 32))
    image=$work/fat32-$size_mib.img
    ours_flags="--live"; peer_flags="-a"
    if [ ! -f "$image" ]; then
      mkdir -p "$work/files"
      i=0
      while [ $i -lt "$files" ]; do
        head -c $((32 << 20)) /dev/urandom > "$work/files/file$i.bin"
        i=$((i + 1))
      done
      image_kib=$(((size_mib + size_mib / 8 + 64) * 1024))
      # Enough clusters for FAT32 (mtools reads a small cluster count as FAT16).
      spc=64
      while [ $spc -gt 1 ] && [ $((image_kib * 2 / spc)) -lt 70000 ]; do spc=$((spc / 2)); done
      mkfs.fat -F 32 -s $spc -n RECBENCH -C "$image.tmp" "$image_kib" >/dev/null
      mcopy -i "$image.tmp" "$work/files/"* ::/
      (cd "$work/files" && sha256sum -- *) > "$image.sha"
      rm -rf "$work/files"
      mv "$image.tmp" "$image"
    fi
    ;;
  *) echo "unknown kind $kind (ext4, ntfs, fat32)" >&2; exit 2 ;;
esac

prepare() {  # only the side about to run loses its last output: the other's is checked after
  if [ "$1" = ours ]; then rm -rf "$out/ours"; mkdir "$out/ours"; else rm -rf "$out/peer"; fi
  sync
  cat "$image" > /dev/null
}
# shellcheck disable=SC2086
ours() {
  taskset -c "$cores" "$bench" recover "$image" --to "$out/ours" $ours_flags --engines native.meta > "$out/ours.jsonl"
}
# shellcheck disable=SC2086
peer() { taskset -c "$cores" tsk_recover $peer_flags "$image" "$out/peer" > "$out/peer.txt" && sync; }
PAIRED_PREPARE=prepare
PAIRED_RUNS=${PAIRED_RUNS:-5}
paired "$kind $(basename "$image") copy-out" ours peer "tsk_recover $peer_flags + sync"

# What each side's last run wrote, checked outside the timings. The files the image was made
# with are known by their name; a file both sides wrote must have the same bytes, and ours must
# have written every file the peer did.
check=$(python3 - "$kind" "$out/ours" "$out/peer" "$out/ours.jsonl" "$image" <<'PY'
import hashlib, json, os, re, sys
kind, ours_dir, peer_dir, ours_jsonl, image = sys.argv[1:6]

def files(top):
    out = {}
    for d, _, names in os.walk(top):
        for n in names:
            p = os.path.join(d, n)
            out[os.path.relpath(p, top)] = p
    return out

def digest(p):
    h = hashlib.sha256()
    with open(p, "rb") as f:
        for b in iter(lambda: f.read(1 << 20), b""):
            h.update(b)
    return h.hexdigest()

def expected(name):
    base = os.path.basename(name)
    if kind == "ext4":
        m = re.fullmatch(r"F(\d+)\.txt", base)
        d = re.search(r"D(\d+)", name)
        return None if not (m and d) else ("file %s in folder %s\n" % (m[1], d[1])).encode()
    if kind == "ntfs":
        m = re.fullmatch(r"file(\d+)\.dat", base)
        if not m:
            return None
        i = int(m[1])
        return bytes([i & 0xFF]) * (200 if i % 10 else 6000)
    return None

fat_sums = {}
if kind == "fat32":
    for line in open(image + ".sha"):
        h, n = line.split()
        fat_sums[n.upper()] = h

# A deleted file whose entry lost its name is named by its inode: the peer's
# $OrphanFiles/OrphanFile-N, ours _orphan_/ext_inode_N.bin.
def orphan_inode(name):
    m = re.fullmatch(r"(?:OrphanFile-|ext_inode_)(\d+)(?:\.bin)?", os.path.basename(name))
    return m[1] if m else None

def right(name, path):
    if kind == "fat32":
        want = fat_sums.get(os.path.basename(name).upper())
        return want is not None and digest(path) == want
    with open(path, "rb") as f:
        got = f.read()
    if kind == "ext4" and orphan_inode(name) is not None:
        # Its name is gone, so its bytes are only known to be one of the image's files; the
        # peer's file of the same inode must hold the same.
        other = peer_orphans.get(orphan_inode(name))
        made = re.fullmatch(rb"file \d+ in folder \d+\n", got) is not None
        return made and (other is None or open(other, "rb").read() == got)
    want = expected(name)
    return want is not None and got == want

def key(name):  # both sides' names of one file: its name and the folder it was in
    if kind == "ext4" and orphan_inode(name) is not None:
        return "ORPHAN/" + orphan_inode(name)
    parts = [p for p in name.split(os.sep) if p not in ("Deleted", "Existing", "Live")]
    return "/".join(parts[-2:]).upper()

ours, peer = files(ours_dir), files(peer_dir)
peer_orphans = {orphan_inode(n): p for n, p in peer.items() if orphan_inode(n) is not None}
peer_by_key = {key(n): p for n, p in peer.items()}
ours_by_key = {key(n): p for n, p in ours.items()}
summary = {}
for line in open(ours_jsonl):
    j = json.loads(line)
    if "summaries" in j:
        summary = j
print(json.dumps({
    "ours_files": len(ours), "ours_right": sum(right(n, p) for n, p in ours.items()),
    "peer_files": len(peer), "peer_right": sum(right(n, p) for n, p in peer.items()),
    "peer_files_missing_from_ours": len(set(peer_by_key) - set(ours_by_key)),
    "ours_bytes_written": summary.get("bytes_written"), "ours_bytes_read": summary.get("bytes_read"),
    "image_bytes": os.path.getsize(image)}))
PY
)
echo "$check"
case $check in
  *'"peer_files_missing_from_ours": 0,'*) ;;
  *) paired_fail "files the peer wrote missing from ours" ;;
esac
python3 - "$check" <<'PY' || paired_fail "a file ours wrote differs from the image's"
import json, sys
c = json.loads(sys.argv[1])
sys.exit(0 if c["ours_files"] > 0 and c["ours_right"] == c["ours_files"] else 1)
PY
paired_summary 1.0 "copy-out at most the time of tsk_recover + sync on the same image, every file the peer wrote written byte-exact"
