#!/usr/bin/env bash
# Carving benchmark: an image of random data (1 GiB unless told) holding a few hundred real
# files (JPEG and PNG from ImageMagick, PDF rewritten by qpdf, ZIP and DOCX from zip, MP4 from
# ffmpeg) at known offsets, carved by `vl-bench carve` and by PhotoRec (`wholespace,search`).
# This is carving alone: PhotoRec also writes out every file it finds, which our carve does
# not, so the ratio is a floor of what carving plus copy-out would cost us against it.
#
# First, ours alone on every thread count of VL_BENCH_THREADS with `cat IMG > /dev/null` as
# the copy limit (the image in the page cache): wall time, user + system CPU and MiB per CPU
# second for each count (on a busy machine the wall times say little about scaling; the CPU
# per MiB says whether threads add work). Thread counts above the cores this machine has are
# run too (the pool's notice about them goes to a log, not into the figures).
# Then ours on the most threads against PhotoRec through bench/lib/paired.sh: the whole
# process, wall clock, in turn, medians of PAIRED_RUNS (at least 3), PhotoRec's run failed
# when it exits with an error or recovers nothing. Recall: the placed files each side finds
# byte-exact at the offset they were placed at (PhotoRec's offsets from its report.xml), so
# placed files that share their content are each credited only where they were found.
# Prints the thread table, the paired line, the recall line, then the ratio (ours /
# PhotoRec; the carve alone is expected well below 1.0).
#
# Usage: bench/carve.sh [WORKDIR] [SIZE_MIB]  (default build/bench-carve, 1024; the image is
#        made once per size; files that do not fit a small image's slots are left out)
#        VL_BENCH_THREADS="1 2 4 8" (the thread counts; the first and last are compared)
#        VL_BENCH overrides the binary.
# Needs: build/bin/vl-bench, python3, convert, qpdf, zip, ffmpeg, photorec (testdisk).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(realpath -m "${1:-$root/build/bench-carve}")"
size_mib="${2:-1024}"
bench="${VL_BENCH:-$root/build/bin/vl-bench}"
# The script works in its own scratch folder: a path given relative to here is made whole.
case $bench in /*) ;; *) bench=$PWD/$bench ;; esac
threads="${VL_BENCH_THREADS:-1 2 4 8}"
rounds=3
mkdir -p "$work"
[ -x "$bench" ] || { echo '{"error":"build vl-bench first (build/bin/vl-bench)"}'; exit 2; }
. "$root/bench/lib/paired.sh"
paired_missing python3 convert qpdf zip ffmpeg photorec /usr/bin/time

files="$work/files"
if [ ! -f "$files/done" ]; then
  rm -rf "$files"
  mkdir -p "$files"
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  for i in $(seq 1 240); do
    w=$((160 + (i * 37) % 1400)); h=$((120 + (i * 53) % 1000))
    extra=""; [ $((i % 5)) -eq 0 ] && extra="-interlace JPEG"
    # shellcheck disable=SC2086
    convert -seed "$i" -size "${w}x${h}" plasma:fractal $extra -quality $((60 + i % 35)) "$files/photo$i.jpg"
  done
  for i in $(seq 1 40); do
    convert -seed "$((1000 + i))" -size "$((100 + i * 13))x$((80 + i * 7))" plasma:fractal \
      -define png:exclude-chunks=date,time "$files/image$i.png"
  done
  for i in $(seq 1 20); do
    {
      echo "%PDF-1.4"
      echo "1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj"
      echo "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj"
      echo "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 4 0 R >> endobj"
      body="BT /F1 12 Tf 20 100 Td (document $i $(seq -s ' ' 1 $((i * 40)))) Tj ET"
      echo "4 0 obj << /Length ${#body} >> stream"
      echo "$body"
      echo "endstream endobj"
      echo "5 0 obj << /Title (Document $i) /Producer (bench) >> endobj"
      echo "trailer << /Size 6 /Root 1 0 R /Info 5 0 R >>"
      echo "%%EOF"
    } > "$tmp/raw$i.pdf"
    qpdf --deterministic-id "$tmp/raw$i.pdf" "$files/doc$i.pdf" 2> /dev/null || [ $? -eq 3 ]
  done
  for i in $(seq 1 20); do
    mkdir -p "$tmp/z$i"
    for k in 1 2 3; do seq 1 $((i * k * 300)) > "$tmp/z$i/part$k.txt"; done
    cp "$files/photo$i.jpg" "$tmp/z$i/"
    (cd "$tmp/z$i" && zip -X -q "$files/archive$i.zip" ./*)
  done
  for i in $(seq 1 10); do
    "$root/tests/fixtures/carving/make_files.sh" "$tmp/docx$i" > /dev/null
    cp "$tmp/docx$i/doc.docx" "$files/doc$i.docx"
  done
  for i in $(seq 1 10); do
    ffmpeg -v error -y -f lavfi -i "testsrc=duration=$((1 + i % 4)):size=320x240:rate=15" -pix_fmt yuv420p \
      -c:v mpeg4 -q:v $((2 + i % 5)) -map_metadata -1 "$files/clip$i.mp4"
  done
  touch "$files/done"
fi

image="$work/image-$size_mib.dd"
manifest="$work/manifest-$size_mib.json"
if [ ! -f "$manifest" ]; then
  python3 - "$files" "$image" "$manifest.tmp" "$size_mib" <<'PY'
import hashlib, json, os, random, sys
files_dir, image, manifest = sys.argv[1:4]
size = int(sys.argv[4]) << 20
rng = random.Random(42)
names = sorted(n for n in os.listdir(files_dir) if n != "done")
rng.shuffle(names)
slot = size // (len(names) + 1)
names = [n for n in names if os.path.getsize(os.path.join(files_dir, n)) + 8192 < slot]
with open(image, "wb") as out:
    left = size
    while left:
        n = min(left, 16 << 20)
        out.write(os.urandom(n))
        left -= n
entries = []
with open(image, "r+b") as out:
    for i, name in enumerate(names):
        data = open(os.path.join(files_dir, name), "rb").read()
        offset = (i * slot + rng.randrange(0, slot - len(data) - 4096)) // 4096 * 4096
        out.seek(offset)
        out.write(data)
        entries.append({"name": name, "offset": offset, "length": len(data),
                        "sha256": hashlib.sha256(data).hexdigest()})
json.dump(entries, open(manifest, "w"), indent=1)
PY
  mv "$manifest.tmp" "$manifest"
fi

# Ours alone on every thread count, with cat as the copy limit. /usr/bin/time writes its
# figures to a file of their own: what the process prints on stderr goes to a log.
timed() {  # timed LABEL COMMAND...: appends "LABEL wall user system" to $times
  local label=$1; shift
  /usr/bin/time -f '%e %U %S' -o "$work/time.txt" "$@" 2>> "$work/stderr.log" \
    || { echo "{\"error\":\"$label failed: see $work/stderr.log\"}"; exit 1; }
  echo "$label $(tail -n 1 "$work/time.txt")" >> "$times"
}
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
cat "$image" > /dev/null  # into the page cache
times="$work/times.txt"
: > "$times"
: > "$work/stderr.log"
ours="$work/vl-carve.jsonl"
for _ in $(seq 1 "$rounds"); do
  timed cat sh -c 'cat "$1" > /dev/null' sh "$image"
  for t in $threads; do
    timed "$t" sh -c '"$1" carve "$2" --threads "$3" > "$4"' sh "$bench" "$image" "$t" "$work/vl-carve-$t.jsonl"
  done
done
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"
last_threads="${threads##* }"
# The runs' outputs are the same whatever the thread count, but for the time in the summary.
for t in $threads; do
  if ! diff -q <(head -n -1 "$work/vl-carve-$t.jsonl") <(head -n -1 "$work/vl-carve-$last_threads.jsonl") > /dev/null; then
    echo "{\"error\":\"the run on $t threads differs from the run on $last_threads\"}"
    exit 1
  fi
done
cp "$work/vl-carve-$last_threads.jsonl" "$ours"

# Ours on the most threads against PhotoRec, in turn, each from the warm page cache and with
# the last output removed outside the time.
pr="$work/photorec"
prepare() {
  if [ "$1" = ours ]; then rm -f "$work/paired.jsonl"; else rm -rf "$pr" "$pr".*; mkdir -p "$pr"; fi
  cat "$image" > /dev/null
}
ours_carve() {
  "$bench" carve "$image" --threads "$last_threads" > "$work/paired.jsonl" && grep -q '"summary"' "$work/paired.jsonl"
}
photorec_carve() {
  (cd "$work" && photorec /log /d "$pr/out" /cmd "$image" wholespace,search > /dev/null) || return 1
  # PhotoRec that recovered nothing from an image full of files did not work.
  [ -n "$(find "$pr" -type f ! -name report.xml -print -quit)" ]
}
PAIRED_PREPARE=prepare
paired "carve $size_mib MiB" ours_carve photorec_carve "photorec wholespace,search" > "$work/paired.txt"
pr_ok=$paired_peer_ok
paired_summary 1.0 "carving alone, ours / PhotoRec: at most 1.0 (the whole recovery, carve plus copy-out, is to be at most 1.0 of PhotoRec)" >> "$work/paired.txt"

python3 - "$image" "$manifest" "$ours" "$pr" "$times" "$pr_ok" "$threads" "$load_before" "$load_after" <<'PY'
import glob, hashlib, json, os, re, statistics, sys
image, manifest, ours_path, pr_dir, times_path, pr_ok, threads, load_before, load_after = sys.argv[1:10]
thread_counts = [int(t) for t in threads.split()]
runs = {}
for line in open(times_path):
    who, wall, user, system = line.split()
    runs.setdefault(who, []).append((float(wall), float(user) + float(system)))
def median(who, i):
    return statistics.median(r[i] for r in runs[who])
cat_s = median("cat", 0)
first, last = str(thread_counts[0]), str(thread_counts[-1])
ours_s = median(last, 0)
entries = json.load(open(manifest))
size = os.path.getsize(image)
mib = size / (1 << 20)

# Our candidates that start at a placed file with its length: the bytes of their extents, hashed.
by_offset = {e["offset"]: e for e in entries}
ours = {}
summary = None
with open(image, "rb") as img:
    for line in open(ours_path):
        j = json.loads(line)
        if "summary" in j:
            summary = j["summary"]
            continue
        placed = by_offset.get(j["source_extents"][0]["source_offset"])
        if placed is None or j["size_estimate"] != placed["length"]:
            continue
        h = hashlib.sha256()
        for e in j["source_extents"]:
            img.seek(e["source_offset"])
            h.update(img.read(e["length"]))
        ours[(j["source_extents"][0]["source_offset"], h.hexdigest())] = j["detected_type"]
ours_exact = {e["name"] for e in entries if (e["offset"], e["sha256"]) in ours}

# PhotoRec's files that are byte-exact copies of the placed file at the offset they came from.
# report.xml names each file with the image offset of its first run; a file matched by content
# alone could be any of the placed files that share it.
pr_offsets = {}
for report in glob.glob(os.path.join(pr_dir, "*", "report.xml")):
    text = open(report, errors="replace").read()
    for obj in re.findall(r"<fileobject>(.*?)</fileobject>", text, re.S):
        name = re.search(r"<filename>(.*?)</filename>", obj)
        run = re.search(r"<byte_run[^>]*img_offset=['\"](\d+)['\"]", obj)
        if name and run:
            pr_offsets[os.path.basename(name.group(1))] = int(run.group(1))
placed = {(e["offset"], e["sha256"]): e["name"] for e in entries}
pr_exact = set()
pr_files = 0
pr_unplaced = 0
for d, _, names in os.walk(pr_dir):
    for n in names:
        if n in ("report.xml",):
            continue
        pr_files += 1
        path = os.path.join(d, n)
        if os.path.getsize(path) > (64 << 20) or n not in pr_offsets:
            pr_unplaced += n not in pr_offsets
            continue
        digest = hashlib.sha256(open(path, "rb").read()).hexdigest()
        name = placed.get((pr_offsets[n], digest))
        if name:
            pr_exact.add(name)

missed = sorted(pr_exact - ours_exact)
per_threads = {}
for t in thread_counts:
    wall, cpu = median(str(t), 0), median(str(t), 1)
    per_threads[str(t)] = {"seconds": round(wall, 3), "cpu_seconds": round(cpu, 3),
                           "mib_per_s": round(mib / wall, 1), "mib_per_cpu_s": round(mib / cpu, 1) if cpu else None}
cpu_first, cpu_last = median(first, 1), median(last, 1)
report = {
    "image_mib": mib, "placed_files": len(entries), "threads": int(last), "rounds": len(runs["cat"]),
    "load_before": load_before, "load_after": load_after,
    "vl_seconds": round(ours_s, 3), "vl_mib_per_s": round(mib / ours_s, 1),
    "vl_cpu_seconds": round(cpu_last, 3), "by_threads": per_threads,
    "cat_seconds": round(cat_s, 3), "cat_mib_per_s": round(mib / cat_s, 1), "vs_cat": round(cat_s / ours_s, 2),
    "threads_speedup": round(median(first, 0) / ours_s, 2),
    "threads_cpu_per_mib_ratio": round(cpu_last / cpu_first, 2) if cpu_first else None,
    "photorec_ok": pr_ok == "true", "photorec_files_without_offset": pr_unplaced,
    "vl_candidates": summary["candidates_found"] if summary else None,
    "vl_byte_exact": len(ours_exact), "photorec_files": pr_files, "photorec_byte_exact": len(pr_exact),
    "missed_photorec_byte_exact": missed,
    "vl_only_byte_exact": sorted(ours_exact - pr_exact),
}
print(json.dumps(report))
PY
cat "$work/paired.txt"
