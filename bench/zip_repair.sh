#!/bin/sh
# Repairs an XLSX of about SIZE_MIB (made in this run: a workbook of text cells written
# straight as SpreadsheetML, zipped by Python's zipfile, the same bytes on every run) whose
# central directory is damaged, with `vl-bench repair` (which inflates and checks every
# member), and with Info-ZIP's `zip -FF` followed by `unzip -t` of its output (the same
# inflate-and-check work) on the same file. Both sides through bench/lib/paired.sh: the whole
# process, wall clock, in turn, medians of PAIRED_RUNS (at least 3), each side failed unless
# its output tests clean with `unzip -t` (ours after its run: see below). Prints the paired
# line, the peak resident memory of one more run of each side's repair (with /usr/bin/time),
# then the ratio (ours / peer; goal at most 1.5).
# Usage: bench/zip_repair.sh [SIZE_MIB]   (default 100; VL_BENCH overrides the binary)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
bench=${VL_BENCH:-$root/build/bin/vl-bench}
# The script works in its own scratch folder: a path given relative to here is made whole.
case $bench in /*) ;; *) bench=$PWD/$bench ;; esac
size_mib=${1:-100}
[ -x "$bench" ] || { echo "vl-bench not found at $bench (build first)" >&2; exit 2; }
# Not /dev/shm: the repair refuses destinations under /dev.
base=${TMPDIR:-/tmp}
work=$(mktemp -d "$base/vl-zip-repair.XXXXXX")
[ -n "${VL_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
. "$root/bench/lib/paired.sh"
paired_missing zip unzip python3
cd "$work"

python3 - "$size_mib" <<'PY'
import random, sys, zipfile
rng = random.Random(67)
target = int(sys.argv[1]) * 1048576
ns = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
rns = 'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'
with zipfile.ZipFile("book.xlsx", "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
    z.writestr("[Content_Types].xml",
        '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        '<Default Extension="xml" ContentType="application/xml"/>'
        '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
        + "".join(f'<Override PartName="/xl/worksheets/sheet{i}.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>' for i in range(1, 9))
        + '</Types>')
    z.writestr("_rels/.rels", '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>')
    z.writestr("xl/workbook.xml", f'<?xml version="1.0"?><workbook {ns} {rns}><sheets>'
        + "".join(f'<sheet name="S{i}" sheetId="{i}" r:id="rId{i}"/>' for i in range(1, 9)) + '</sheets></workbook>')
    z.writestr("xl/_rels/workbook.xml.rels", '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        + "".join(f'<Relationship Id="rId{i}" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet{i}.xml"/>' for i in range(1, 9))
        + '</Relationships>')
    per_sheet = target // 8
    for s in range(1, 9):
        with z.open(f"xl/worksheets/sheet{s}.xml", "w") as f:
            f.write(f'<?xml version="1.0"?><worksheet {ns}><sheetData>'.encode())
            row = 1
            while z.fp.tell() < per_sheet * s:
                cells = "".join(f'<c r="{c}{row}" t="inlineStr"><is><t>{rng.randbytes(12).hex()}</t></is></c>' for c in "ABCD")
                f.write(f'<row r="{row}">{cells}</row>'.encode())
                row += 1
            f.write(b'</sheetData></worksheet>')
# Damage the central directory: every directory header loses its signature. Only the
# directory itself: the same four bytes turn up inside compressed member data (about once in
# 4 GiB), and changing them there would damage a sheet as well.
data = bytearray(open("book.xlsx", "rb").read())
end = data.rfind(b"PK\x05\x06")
i = data.find(b"PK\x01\x02", int.from_bytes(data[end + 16:end + 20], "little"))
while i >= 0:
    data[i + 2] = 0x09
    i = data.find(b"PK\x01\x02", i + 4)
open("damaged.xlsx", "wb").write(data)
PY
input_mib=$(awk -v b="$(stat -c %s damaged.xlsx)" 'BEGIN { printf "%.1f", b / 1048576 }')

# zip -FF only rewrites the archive; our repair also inflates and checks every member (and
# checks the copy it wrote). The peer is therefore zip -FF followed by `unzip -t` of its
# output, which does that same inflate-and-check work, and a peer whose output does not test
# clean failed. Our output is judged by the same `unzip -t` after each run, outside its time
# (the repair's own check of its copy is inside it), and must also be the copy every other run
# wrote, with a reply that calls it Validated; a run that fails this fails the goal.
# Before each run, that side's last output is removed; ours is judged first.
clear_out() {
  if [ "${1:-ours}" = ours ]; then
    if [ -e vl.json ]; then
      digest=$(sha256sum < out/damaged.repaired.xlsx 2> /dev/null || echo missing)
      if ! unzip -tq out/damaged.repaired.xlsx > /dev/null 2>&1 || ! grep -q '"after":{"status":"Validated"' vl.json ||
         { [ -n "${ours_digest:-}" ] && [ "$digest" != "$ours_digest" ]; }; then
        paired_fail "damaged.xlsx ($input_mib MiB): our copy did not test clean"
      fi
      ours_digest=$digest
    fi
    rm -rf out vl.json; mkdir out
  fi
  if [ "${1:-peer}" = peer ]; then rm -f fixed.xlsx; fi
  cat damaged.xlsx > /dev/null
}
ours() {
  "$bench" repair "$work/damaged.xlsx" --to "$work/out" > vl.json
}
zipff_peer() {
  yes | zip -FF damaged.xlsx --out fixed.xlsx > /dev/null || return 1
  unzip -tq fixed.xlsx
}
PAIRED_PREPARE=clear_out
paired "damaged.xlsx ($input_mib MiB)" ours zipff_peer "zip -FF + unzip -t"
clear_out ours
# Peak resident memory of one more run of each side's repair, outside the timed runs.
peak_mib() {
  /usr/bin/time -f %M -o rss.txt "$@" > /dev/null 2>&1 || { echo null; return 0; }
  awk '{ printf "%.1f", $1 / 1024 }' rss.txt
}
if [ -x /usr/bin/time ]; then
  rm -rf out vl.json fixed.xlsx; mkdir out
  ours_mib=$(peak_mib "$bench" repair "$work/damaged.xlsx" --to "$work/out")
  rm -rf out fixed.xlsx
  peer_mib=$(peak_mib sh -c 'yes | zip -FF damaged.xlsx --out fixed.xlsx')
  echo "{\"case\":\"damaged.xlsx peak resident memory\",\"ours_mib\":$ours_mib,\"zip_ff_mib\":$peer_mib}"
fi
paired_summary 1.5 "XLSX repair at most 1.5x zip -FF followed by unzip -t, verification included"
