#!/usr/bin/env bash
# Carving benchmark: a 1 GiB image of random data holding a few hundred real files (JPEG
# and PNG from ImageMagick, PDF rewritten by qpdf, ZIP and DOCX from zip, MP4 from ffmpeg)
# at known offsets, carved by `vl-bench carve` on 1, 2, 4 and 8 threads and by PhotoRec in the
# same run, with `cat IMG > /dev/null` as the copy limit (the image read from the page cache).
# Each of ours and cat runs 3 times; the medians are printed: wall time, user + system CPU and
# MiB per CPU second for every thread count, ours on the most threads against cat, the most
# threads against 1 (wall time, and the CPU a MiB costs), the load average around the runs,
# and the files PhotoRec recovers byte-exact that we miss. On a busy machine the wall times
# say little about scaling; the CPU per MiB says whether threads add work.
#
# Usage: bench/carve.sh [WORKDIR]   (default build/bench-carve; the image is made once)
#        VL_BENCH_THREADS="1 2 4 8" (the thread counts; the first and last are compared)
# Needs: build/bin/vl-bench, python3, convert, qpdf, zip, ffmpeg, photorec (testdisk).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(realpath -m "${1:-$root/build/bench-carve}")"
bench="$root/build/bin/vl-bench"
threads="${VL_BENCH_THREADS:-1 2 4 8}"
rounds=3
mkdir -p "$work"
for tool in python3 convert qpdf zip ffmpeg photorec; do
  command -v "$tool" > /dev/null || { echo "{\"error\":\"$tool is not installed\"}"; exit 1; }
done
[ -x "$bench" ] || { echo '{"error":"build vl-bench first (build/bin/vl-bench)"}'; exit 1; }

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

image="$work/image.dd"
manifest="$work/manifest.json"
if [ ! -f "$manifest" ]; then
  python3 - "$files" "$image" "$manifest" <<'PY'
import hashlib, json, os, random, sys
files_dir, image, manifest = sys.argv[1:4]
size = 1 << 30
rng = random.Random(42)
names = sorted(n for n in os.listdir(files_dir) if n != "done")
rng.shuffle(names)
with open(image, "wb") as out:
    left = size
    while left:
        n = min(left, 16 << 20)
        out.write(os.urandom(n))
        left -= n
entries = []
slot = size // (len(names) + 1)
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
fi

# The copy limit and both tools on the same image, one after the other, in this run.
TIMEFORMAT='%R %U %S'
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
cat "$image" > /dev/null  # into the page cache
times="$work/times.txt"
: > "$times"
ours="$work/vl-carve.jsonl"
for _ in $(seq 1 "$rounds"); do
  { time cat "$image" > /dev/null; } 2> "$work/cat.time"
  echo "cat $(cat "$work/cat.time")" >> "$times"
  for t in $threads; do
    { time "$bench" carve "$image" --threads "$t" > "$work/vl-carve-$t.jsonl"; } 2> "$work/vl.time"
    echo "$t $(cat "$work/vl.time")" >> "$times"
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

pr="$work/photorec"
rm -rf "$pr" "$pr".*
mkdir -p "$pr"
start=$(date +%s.%N)
(cd "$work" && photorec /log /d "$pr/out" /cmd "$image" wholespace,search > /dev/null 2>&1) || true
pr_seconds=$(python3 -c "print($(date +%s.%N) - $start)")

python3 - "$image" "$manifest" "$ours" "$pr" "$times" "$pr_seconds" "$threads" "$load_before" "$load_after" <<'PY'
import hashlib, json, os, statistics, sys
image, manifest, ours_path, pr_dir, times_path, pr_s, threads, load_before, load_after = sys.argv[1:10]
pr_s = float(pr_s)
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
by_hash = {e["sha256"]: e for e in entries}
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

# PhotoRec's files that are byte-exact copies of a placed file.
pr_exact = set()
pr_files = 0
for d, _, names in os.walk(pr_dir):
    for n in names:
        if n in ("report.xml",):
            continue
        pr_files += 1
        path = os.path.join(d, n)
        if os.path.getsize(path) > (64 << 20):
            continue
        digest = hashlib.sha256(open(path, "rb").read()).hexdigest()
        if digest in by_hash:
            pr_exact.add(by_hash[digest]["name"])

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
    "photorec_seconds": round(pr_s, 3), "photorec_mib_per_s": round(mib / pr_s, 1),
    "speedup": round(pr_s / ours_s, 2),
    "vl_candidates": summary["candidates_found"] if summary else None,
    "vl_byte_exact": len(ours_exact), "photorec_files": pr_files, "photorec_byte_exact": len(pr_exact),
    "missed_photorec_byte_exact": missed,
    "vl_only_byte_exact": sorted(ours_exact - pr_exact),
}
print(json.dumps(report))
PY
