#!/bin/sh
# Repairs a damaged photo of about 20 MB (cut at 90%, garbage before its start) and a damaged
# PDF of about 50 MB (cross-reference table removed, offsets shifted, garbage after the end)
# with `vl-bench repair`, and runs the peer tools over the same files: `jpegtran -copy all`
# (which rewrites a JPEG whole) and `qpdf` (which rebuilds a broken PDF as it writes it). The
# inputs are made in this run by ImageMagick. Prints one JSON line per file:
#   {"file","mib","vl_seconds","peer","peer_seconds","vl_status"}
# then a closing {"seconds"} line. Usage: bench/repair.sh   (VL_BENCH overrides the binary)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
bench=${VL_BENCH:-$root/build/bin/vl-bench}
[ -x "$bench" ] || { echo "vl-bench not found at $bench (build first)" >&2; exit 2; }
for tool in convert jpegtran qpdf python3; do
  command -v $tool >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done
if [ -d /dev/shm ] && [ -w /dev/shm ]; then base=/dev/shm; else base=${TMPDIR:-/tmp}; fi
work=$(mktemp -d "$base/vl-repair.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir out
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
start_all=$(now)

# A noisy 6000 x 4000 photo at high quality: about 20 MB.
convert -size 6000x4000 -seed 5 plasma:fractal -attenuate 0.4 +noise Gaussian -quality 97 photo.jpg
# Noise does not compress: a 4200 x 4000 RGB image held with Flate is about 50 MB.
convert -size 4200x4000 -seed 6 xc:gray +noise Random -compress Zip doc.pdf
python3 - <<'PY'
import os
photo = open("photo.jpg", "rb").read()
open("damaged.jpg", "wb").write(os.urandom(512) + photo[: len(photo) * 9 // 10])
doc = open("doc.pdf", "rb").read()
xref = doc.rfind(b"\nxref")
startxref = doc.rfind(b"startxref")
doc = doc[: xref + 1] + doc[startxref:] if xref >= 0 else doc
doc = doc[:20] + b" " * 37 + doc[20:] + os.urandom(4096)
open("damaged.pdf", "wb").write(doc)
PY

run() {  # file peer-name peer-command...
  file=$1
  peer=$2
  shift 2
  cat "$file" >/dev/null
  t0=$(now)
  status=$("$bench" repair "$file" --to out | head -n 1 | sed -n 's/.*"outcome" *: *"\([A-Za-z]*\)".*/\1/p')
  t1=$(now)
  "$@" >/dev/null 2>&1 || true
  t2=$(now)
  printf '{"file":"%s","mib":%s,"vl_seconds":%s,"peer":"%s","peer_seconds":%s,"vl_status":"%s"}\n' "$file" \
    "$(awk -v s="$(stat -c %s "$file")" 'BEGIN { printf "%.1f", s / 1048576 }')" "$(elapsed "$t0" "$t1")" "$peer" \
    "$(elapsed "$t1" "$t2")" "$status"
}
run damaged.jpg "jpegtran -copy all" jpegtran -copy all -outfile out/peer.jpg damaged.jpg
run damaged.pdf "qpdf" qpdf damaged.pdf out/peer.pdf
printf '{"seconds":%s}\n' "$(elapsed "$start_all" "$(now)")"
