#!/usr/bin/env bash
# The whole carving recovery: `vl-bench recover IMAGE --engines native.carve --mode MODE`
# (the App's scan job: carving and the content check, then its recover job:
# every candidate written, flushed, read back from the disk and validated) against PhotoRec
# (`wholespace,search`, which writes out every file it finds, followed by a sync of its output
# folder's file system, since ours makes every file durable before it counts it). The image is dense: the files
# bench/carve.sh makes (JPEG, PNG, PDF, ZIP, DOCX, MP4), again and again, a few blocks of
# random bytes apart, until SIZE_MIB is full; every copy is made distinct (a numbered JPEG
# comment or PNG text chunk, PDF binary-comment bytes, ZIP entry times, MP4 creation time),
# so that no carver is credited for one content found many times or helped by a cache of it.
# Both sides through bench/lib/paired.sh: the whole process, wall clock, in turn, medians of
# PAIRED_RUNS (at least 3), both pinned to the same cores (PAIRED_CORES, default 0-5), each
# from the warm page cache with the last output removed (and synced) outside the time.
# Recall: for each placed content, the files each side wrote that are byte-exact copies of it,
# at most as many as were placed.
#
# Usage: bench/carve_recover.sh [WORKDIR] [SIZE_MIB]  (default build/bench-carve, 512; the
#        files come from WORKDIR/files, made by bench/carve.sh; the image is made once per size)
#        VL_BENCH overrides the binary; VL_BENCH_MODE the scan mode (default recommended, what
#        the page starts with; deep_signature tries every byte, not only sector starts, and
#        reports a JPEG's embedded thumbnail beside it).
# Prints the recall line (with each side's median peak resident size over its timed runs, in
# MB, as /usr/bin/time measures the whole process), the paired line, then the ratio (ours / PhotoRec; goal at most 1.0,
# with recall at least PhotoRec's).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(realpath -m "${1:-$root/build/bench-carve}")"
size_mib="${2:-512}"
bench="${VL_BENCH:-$root/build/bin/vl-bench}"
# The script works in its own scratch folder: a path given relative to here is made whole.
case $bench in /*) ;; *) bench=$PWD/$bench ;; esac
mode="${VL_BENCH_MODE:-recommended}"
[ -x "$bench" ] || { echo '{"error":"build vl-bench first (build/bin/vl-bench)"}'; exit 2; }
[ -f "$work/files/done" ] || { echo "{\"error\":\"run bench/carve.sh $work first: it makes the files\"}"; exit 2; }
. "$root/bench/lib/paired.sh"
paired_missing python3 photorec sha256sum taskset /usr/bin/time
cores=${PAIRED_CORES:-0-5}

image="$work/dense-distinct-$size_mib.dd"
manifest="$work/dense-distinct-$size_mib.tsv"
if [ ! -f "$manifest" ]; then
  python3 - "$work/files" "$image" "$manifest.tmp" "$size_mib" <<'PY'
import hashlib, os, random, struct, sys, zlib
files_dir, image, manifest = sys.argv[1:4]

def distinct(name, data, n):
    """The file with its n-th mark: still a valid file of its kind, its content unique."""
    ext = name.rsplit(".", 1)[-1].lower()
    if ext == "jpg" and data[:2] == b"\xff\xd8":
        text = b"copy %d" % n
        return data[:2] + b"\xff\xfe" + struct.pack(">H", len(text) + 2) + text + data[2:]
    if ext == "png" and data[12:16] == b"IHDR":
        body = b"tEXt" + b"Comment\0copy %d" % n
        chunk = struct.pack(">I", len(body) - 4) + body + struct.pack(">I", zlib.crc32(body))
        return data[:33] + chunk + data[33:]
    if ext == "pdf":
        at = data.find(b"\n%", 0, 32)
        mark = bytes(0x80 | (n >> s & 0x7F) for s in (21, 14, 7, 0))
        if at > 0:
            return data[:at + 2] + mark + data[at + 6:]
    if ext in ("zip", "docx"):
        # The first entry's modification time, in its local header and in the central directory.
        t = struct.pack("<H", ((n // 1800) % 24) << 11 | ((n // 30) % 60) << 5 | (n % 30))
        central = data.find(b"PK\x01\x02")
        if data[:4] == b"PK\x03\x04" and central > 0:
            return data[:10] + t + data[12:central + 12] + t + data[central + 14:]
    if ext == "mp4":
        at = data.find(b"mvhd")
        if at > 0 and data[at + 4] == 0:
            return data[:at + 8] + struct.pack(">I", n) + data[at + 12:]
    sys.exit(f"no way to mark {name} as a distinct copy")

size = int(sys.argv[4]) << 20
rng = random.Random(67)
names = sorted(n for n in os.listdir(files_dir) if n != "done")
blobs = {n: open(os.path.join(files_dir, n), "rb").read() for n in names}
placed = []
with open(image, "wb") as out:
    at = 0
    while True:
        gap = rng.randrange(1, 4) * 4096
        name = rng.choice(names)
        data = distinct(name, blobs[name], len(placed) + 1)
        if at + gap + len(data) + 4096 > size:
            break
        out.write(os.urandom(gap))
        at += gap
        out.write(data)
        placed.append((at, name, hashlib.sha256(data).hexdigest()))
        at += len(data)
        pad = -at % 4096
        out.write(os.urandom(pad))
        at += pad
    out.write(os.urandom(size - at))
with open(manifest, "w") as m:
    for offset, name, digest in placed:
        m.write(f"{offset}\t{name}\t{digest}\n")
PY
  mv "$manifest.tmp" "$manifest"
fi
placed=$(wc -l < "$manifest")

ours_dir="$work/dense-ours"
pr="$work/dense-photorec"
prepare() {
  if [ "$1" = ours ]; then rm -rf "$ours_dir"; mkdir -p "$ours_dir"; else rm -rf "$pr" "$pr".*; mkdir -p "$pr"; fi
  sync
  cat "$image" > /dev/null
}
# Each run's peak resident size (KiB), kept one a line per side: the whole process's, both
# sides measured the same way by /usr/bin/time.
peaks="$work/dense-peaks"
rm -f "$peaks".ours "$peaks".peer
ours() {
  /usr/bin/time -f %M -a -o "$peaks.ours" taskset -c "$cores" "$bench" recover "$image" --to "$ours_dir" --mode "$mode" --engines native.carve > "$work/dense-ours.jsonl" &&
    grep -q '"recover_state":"done"' "$work/dense-ours.jsonl"
}
peer() {
  (cd "$work" && /usr/bin/time -f %M -a -o "$peaks.peer" taskset -c "$cores" photorec /log /d "$pr/out" /cmd "$image" wholespace,search > /dev/null) || return 1
  sync -f "$pr"
  [ -n "$(find "$pr" -type f ! -name report.xml -print -quit)" ]
}
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
PAIRED_PREPARE=prepare
paired "carve ($mode) and copy out $size_mib MiB, $placed placed files" ours peer "photorec wholespace,search + sync" > "$work/dense-paired.txt"
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

# The last run's outputs of each side, hashed.
find "$ours_dir" -type f -print0 | xargs -0 -r sha256sum > "$work/dense-ours.sha"
find "$pr" -type f ! -name report.xml -print0 | xargs -0 -r sha256sum > "$work/dense-photorec.sha"
python3 - "$manifest" "$work/dense-ours.sha" "$work/dense-photorec.sha" "$load_before" "$load_after" "$peaks" <<'PY'
import collections, json, statistics, sys
manifest, ours_sha, pr_sha, load_before, load_after, peaks = sys.argv[1:7]
def peak_mb(side):
    """The median of the runs' peak resident sizes, in MB (the time tool's lines that are numbers)."""
    try:
        kib = [int(line) for line in open(f"{peaks}.{side}") if line.strip().isdigit()]
    except FileNotFoundError:
        return None
    return round(statistics.median(kib) / 1000 * 1.024, 1) if kib else None
want = collections.Counter(line.split("\t")[2].strip() for line in open(manifest))
def exact(path):
    got = collections.Counter(line.split()[0] for line in open(path) if line.strip())
    files = sum(got.values())
    return sum(min(n, got[h]) for h, n in want.items()), files
ours, ours_files = exact(ours_sha)
theirs, pr_files = exact(pr_sha)
print(json.dumps({"placed_files": sum(want.values()), "distinct_contents": len(want), "vl_files": ours_files, "vl_byte_exact": ours,
                  "photorec_files": pr_files, "photorec_byte_exact": theirs,
                  "recall_at_least_photorec": ours >= theirs,
                  "vl_peak_mb": peak_mb("ours"), "photorec_peak_mb": peak_mb("peer"),
                  "load_before": load_before, "load_after": load_after}))
PY
cat "$work/dense-paired.txt"
paired_summary 1.0 "carving plus copy-out, ours / PhotoRec: at most 1.0"
