#!/bin/sh
# Repairs a damaged photo of about 20 MB (cut at 90%) and a damaged
# PDF of about 50 MB (cross-reference table removed, offsets shifted, garbage after the end)
# with `vl-bench repair`, and runs the peer tools over the same files: `jpegtran -copy all`
# (which rewrites a JPEG whole) and `qpdf` (which rebuilds a broken PDF as it writes it). The
# inputs are made in this run: the photo by ImageMagick, the PDF by a small writer below.
# Times are CPU seconds (user + system) of each side, so that a loaded machine does not skew
# the comparison. Prints one JSON line per file:
#   {"file","mib","vl_cpu_seconds","vl_wall_seconds","peer","peer_cpu_seconds","vl_outcome"}
# then a closing {"seconds"} line. Usage: bench/repair.sh   (VL_BENCH overrides the binary)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
bench=${VL_BENCH:-$root/build/bin/vl-bench}
[ -x "$bench" ] || { echo "vl-bench not found at $bench (build first)" >&2; exit 2; }
for tool in convert jpegtran qpdf python3 /usr/bin/time; do
  command -v $tool >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done
# Not under /dev/shm: the repair refuses to write into system folders, /dev among them.
base=${TMPDIR:-/tmp}
work=$(mktemp -d "$base/vl-repair.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir out
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
start_all=$(now)

# A noisy 6000 x 4000 photo at high quality: about 20 MB.
convert -size 6000x5000 -seed 5 xc:gray +noise Random -quality 90 photo.jpg
# A one-page PDF holding a 50 MB image of noise (Flate at level 1 does not shrink it), with a
# classic cross-reference table.
python3 - <<'PY'
import os, zlib
w, h = 4200, 4000
image = zlib.compress(os.urandom(w * h * 3), 1)
content = b"q 595 0 0 842 0 0 cm /Im0 Do Q"
objects = [
    b"<< /Type /Catalog /Pages 2 0 R >>",
    b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << /XObject << /Im0 5 0 R >> >> >>",
    b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
    b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB /BitsPerComponent 8 "
    b"/Filter /FlateDecode /Length %d >>\nstream\n" % (w, h, len(image)) + image + b"\nendstream",
    b"<< /Producer (bench) >>",
]
out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
offsets = []
for i, body in enumerate(objects, 1):
    offsets.append(len(out))
    out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
xref = len(out)
out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
for off in offsets:
    out += b"%010d 00000 n \n" % off
out += b"trailer\n<< /Size %d /Root 1 0 R /Info 6 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
open("doc.pdf", "wb").write(out)
PY
python3 - <<'PY'
import os
photo = open("photo.jpg", "rb").read()
open("damaged.jpg", "wb").write(photo[: len(photo) * 9 // 10])
doc = open("doc.pdf", "rb").read()
xref = doc.rfind(b"\nxref")
startxref = doc.rfind(b"startxref")
doc = doc[: xref + 1] + doc[startxref:] if xref >= 0 else doc
at = doc.find(b"1 0 obj")
doc = doc[:at] + b"\n" * 37 + doc[at:] + os.urandom(4096)
open("damaged.pdf", "wb").write(doc)
PY

cpu() {  # runs a command, prints its user + system CPU seconds; its output goes to $cpu_out
  /usr/bin/time -f '%U %S' -o "$work/time.txt" "$@" >"$cpu_out" 2>/dev/null || true
  # A failing command's status line comes first; the times are on the last line.
  awk 'END { printf "%.3f", $1 + $2 }' "$work/time.txt"
}
run() {  # file peer-name peer-command...
  file=$1
  peer=$2
  shift 2
  cat "$file" >/dev/null
  cpu_out=$work/vl.json
  vl_cpu=$(cpu "$bench" repair "$file" --to out)
  status=$(head -n 1 "$cpu_out" | sed -n 's/.*"outcome" *: *"\([A-Za-z_]*\)".*/\1/p')
  vl_wall=$(sed -n 's/.*"seconds" *: *\([0-9.]*\).*/\1/p' "$cpu_out" | tail -n 1)
  cpu_out=/dev/null
  peer_cpu=$(cpu "$@")
  printf '{"file":"%s","mib":%s,"vl_cpu_seconds":%s,"vl_wall_seconds":%s,"peer":"%s","peer_cpu_seconds":%s,"vl_outcome":"%s"}\n' \
    "$file" "$(awk -v s="$(stat -c %s "$file")" 'BEGIN { printf "%.1f", s / 1048576 }')" "$vl_cpu" "$vl_wall" "$peer" \
    "$peer_cpu" "$status"
}
run damaged.jpg "jpegtran -copy all" jpegtran -copy all -outfile out/peer.jpg damaged.jpg
run damaged.pdf "qpdf" qpdf damaged.pdf out/peer.pdf
printf '{"seconds":%s}\n' "$(elapsed "$start_all" "$(now)")"
