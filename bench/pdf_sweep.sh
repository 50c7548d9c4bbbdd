#!/bin/sh
# The PDF repair against Ghostscript over damaged documents. Makes PDFs with real tools
# (LibreOffice headless from text, Ghostscript, qpdf with object streams, ImageMagick) and takes
# the PDFs installed under /usr/share/doc and texlive's folders; damages each the ways disks
# damage files (cut at 50% and 90%, a zeroed 4 KiB sector at 10/50/90%, 1, 5 and 10 flipped
# bytes, 512 inserted bytes, a zeroed first sector); repairs each with `vl-bench repair` and
# with `gs -sDEVICE=pdfwrite`, and judges both copies with `qpdf --check` (errors reject) and
# with pdftotext's words against the original's.
# Prints one line per copy and a table per damage type: usable copies, copies that fail the
# check, mean word recall, copies with >= 90% of the words, and (ours) copies called Recovered
# whose objects name an object the copy lacks.
# Usage: bench/pdf_sweep.sh [VL_BENCH] [WORKDIR]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
bench=${1:-$root/build/bin/vl-bench}
work=${2:-$(mktemp -d "${TMPDIR:-/tmp}/vl-pdf-sweep.XXXXXX")}
[ -x "$bench" ] || { echo "vl-bench not found at $bench (build first)" >&2; exit 2; }
jobs=${JOBS:-4}
# The system's interpreter: a version manager's shim costs more than the work on small files.
python3() { if [ -x /usr/bin/python3 ]; then /usr/bin/python3 "$@"; else command python3 "$@"; fi; }
for tool in gs qpdf pdftotext; do
  command -v "$tool" > /dev/null || { echo "missing tool: $tool" >&2; exit 2; }
done
mkdir -p "$work/orig" "$work/damaged" "$work/ours" "$work/gs"
work=$(cd "$work" && pwd)
words() { pdftotext -q "$1" - 2> /dev/null | tr -s '[:space:]' '\n' | grep -v '^$' || true; }
# Each copy is judged by a run of this script of its own (SWEEP_ONE), several at once.
if [ -z "${SWEEP_ONE:-}" ]; then
cd "$work/orig"

# Documents made here.
python3 - <<'PY'
import random
random.seed(7)
words = ("alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike november "
         "oscar papa quebec romeo sierra tango uniform victor whiskey xray yankee zulu").split()
def page():
    return "\n".join(" ".join(random.choice(words) + str(random.randint(0, 99)) for _ in range(9)) for _ in range(45))
open("lo14.txt", "w").write("\f".join(page() for _ in range(14)))
open("lo3.txt", "w").write("\f".join(page() for _ in range(3)))
ps = ["/Helvetica findfont 11 scalefont setfont"]
for p in range(12):
    for l, line in enumerate(page().split("\n")):
        ps.append("72 %d moveto (%s) show" % (760 - l * 15, line))
    ps.append("showpage")
open("gs12.ps", "w").write("\n".join(ps) + "\n")
PY
if command -v soffice > /dev/null; then
  for t in lo14 lo3; do
    [ -s $t.pdf ] || timeout 180 soffice --headless --convert-to pdf $t.txt --outdir . > /dev/null 2>&1 || true
  done
fi
[ -s gs12.pdf ] || gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -sOutputFile=gs12.pdf gs12.ps
[ -s qpdf12.pdf ] || qpdf --object-streams=generate gs12.pdf qpdf12.pdf
if [ -s lo14.pdf ] && [ ! -s lo14-objstm.pdf ]; then qpdf --object-streams=generate lo14.pdf lo14-objstm.pdf; fi
if command -v convert > /dev/null && [ ! -s im.pdf ]; then
  # ImageMagick's own PDF writer may be barred by its policy: its picture goes through gs then.
  convert -size 400x300 -seed 3 plasma:fractal -quality 85 im.jpg
  convert im.jpg im.pdf 2> /dev/null ||
    gs -q -dNOPAUSE -dBATCH -dSAFER --permit-file-read=im.jpg -sDEVICE=pdfwrite -sOutputFile=im.pdf \
      -c "/Helvetica findfont 24 scalefont setfont 72 720 moveto (a picture from imagemagick) show" \
      -f "$(ls /usr/share/ghostscript/*/lib/viewjpeg.ps | head -n 1)" -c "(im.jpg) viewJPEG showpage" 2> /dev/null || true
  rm -f im.jpg
fi
rm -f ./*.txt ./*.ps
find . -name '*.pdf' -size 0 -delete
for f in $(find /usr/share/doc /usr/share/texlive /usr/share/texmf /usr/share/texmf-dist -name '*.pdf' -size -300k 2>/dev/null | sort | head -n 6); do
  name=$(echo "$f" | tr '/' '_' | sed 's/^_usr_share_//')
  [ -s "$name" ] || cp "$f" "$name"
done

# Damage.
cd "$work"
python3 - orig damaged <<'PY'
import os, random, sys
src, dst = sys.argv[1], sys.argv[2]
for name in sorted(n for n in os.listdir(src) if n.endswith(".pdf")):
    data = open(os.path.join(src, name), "rb").read()
    stem = name[:-4]
    n = len(data)
    def put(kind, b):
        open(os.path.join(dst, "%s--%s.pdf" % (stem, kind)), "wb").write(bytes(b))
    put("cut50", data[: n // 2])
    put("cut90", data[: n * 9 // 10])
    for at in (10, 50, 90):
        b = bytearray(data)
        s = (n * at // 100) // 4096 * 4096
        b[s : s + 4096] = bytes(min(4096, n - s))
        put("zero%d" % at, b)
    for k in (1, 5, 10):
        rnd = random.Random(n * 31 + k)
        b = bytearray(data)
        for _ in range(k):
            i = rnd.randrange(n)
            b[i] ^= 1 << rnd.randrange(8)
        put("flip%d" % k, b)
    rnd = random.Random(n)
    at = n // 2
    put("insert512", data[:at] + bytes(rnd.randrange(256) for _ in range(512)) + data[at:])
    b = bytearray(data)
    b[:4096] = bytes(min(4096, n))
    put("zerofirst", b)
PY

for f in orig/*.pdf; do words "$f" > "${f%.pdf}.words"; done
fi
cd "$work"

judge() {  # side copy original-words -> "check recall missing"
  side=$1 copy=$2 ow=$3
  if [ ! -s "$copy" ]; then echo "none 0"; return; fi
  rc=0; qpdf --check "$copy" > /dev/null 2>&1 || rc=$?
  case $rc in 0) c=pass ;; 3) c=warn ;; *) c=fail ;; esac
  words "$copy" > "$copy.words"
  r=$(python3 -c '
import collections, sys
o = collections.Counter(open(sys.argv[1]).read().split())
c = collections.Counter(open(sys.argv[2]).read().split())
t = sum(o.values())
print("%.3f" % (sum((o & c).values()) / t if t else 1.0))' "$ow" "$copy.words")
  echo "$c $r"
}

# Objects named by the copy that it does not hold (qpdf's JSON of every object).
missing_refs() {
  qpdf --json=2 --json-key=qpdf "$1" 2> /dev/null | python3 -c '
import json, re, sys
try:
    objs = json.load(sys.stdin)["qpdf"][1]
except Exception:
    print(-1); sys.exit()
have = {k[4:] for k in objs if k.startswith("obj:")}
miss = set()
def walk(v):
    if isinstance(v, str) and re.fullmatch(r"\d+ \d+ R", v):
        if v not in have: miss.add(v)
    elif isinstance(v, dict):
        for x in v.values(): walk(x)
    elif isinstance(v, list):
        for x in v: walk(x)
walk(objs)
print(len(miss))'
}

one_case() {
  d=$1
  base=$(basename "$d" .pdf)
  stem=${base%--*}
  kind=${base##*--}
  ow=orig/$stem.words
  rm -rf "ours/$base"; mkdir -p "ours/$base"
  outcome=$("$bench" repair "$d" --to "ours/$base" 2> /dev/null | head -n 1 | python3 -c '
import json, sys
try:
    print(json.loads(sys.stdin.read()).get("outcome", "error"))
except Exception:
    print("error")')
  oc=$(ls "ours/$base"/*.pdf 2> /dev/null | head -n 1 || true)
  ours=$(judge ours "${oc:-/nonexistent}" "$ow")
  miss=0
  if [ "$outcome" = Recovered ] && [ -n "$oc" ]; then miss=$(missing_refs "$oc"); fi
  [ -s "gs/$base.pdf" ] || timeout 120 gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -o "gs/$base.pdf" "$d" > /dev/null 2>&1 || true
  peer=$(judge gs "gs/$base.pdf" "$ow")
  echo "$kind $stem $outcome $ours $miss $peer" >> results.txt
}
if [ -n "${SWEEP_ONE:-}" ]; then one_case "$SWEEP_ONE"; exit 0; fi
: > results.txt
ls damaged/*.pdf | xargs -P "$jobs" -I{} env SWEEP_ONE={} "$root/bench/pdf_sweep.sh" "$bench" "$work"
sort -o results.txt results.txt
cat results.txt

python3 - results.txt <<'PY'
import collections, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
by = collections.defaultdict(list)
for r in rows:
    by[r[0]].append(r)
print("usable: qpdf --check without errors; text: usable with any word kept; recall: mean over all copies")
print("%-10s %5s | %-38s | %-32s" % ("damage", "files", "ours usable text fail recall >=90% miss", "gs usable text fail recall >=90%"))
def stats(rs, c, r):
    usable = [x for x in rs if x[c] in ("pass", "warn")]
    text = sum(1 for x in usable if float(x[r]) > 0)
    fail = sum(1 for x in rs if x[c] == "fail")
    rec = sum(float(x[r]) if x[c] in ("pass", "warn") else 0 for x in rs) / len(rs)
    hi = sum(1 for x in usable if float(x[r]) >= 0.9)
    return len(usable), text, fail, rec, hi
def line(k, rs):
    ou, ot, of, orc, oh = stats(rs, 3, 4)
    miss = sum(1 for x in rs if x[2] == "Recovered" and x[5] != "0")
    gu, gt, gf, grc, gh = stats(rs, 6, 7)
    print("%-10s %5d | %6d %4d %4d %6.3f %5d %4d | %6d %4d %4d %6.3f %5d" % (k, len(rs), ou, ot, of, orc, oh, miss, gu, gt, gf, grc, gh))
for k in sorted(by):
    line(k, by[k])
line("all", rows)
PY
echo "work folder: $work"
