#!/bin/sh
# Document salvage through `vl-bench repair` (the repair entry, which salvages what it cannot
# repair) on a damaged XLSX of about 50 MB (the last member and the central directory cut
# off), a damaged DOC of about 20 MB and a damaged XLS (their directory sectors zeroed),
# against the peers over the same damaged files: `zip -FF` and then openpyxl's read-only
# reader of its output for the XLSX, `antiword` for the DOC, `xls2csv` for the XLS. The XLSX
# is written by a small writer below; the DOC and the XLS by LibreOffice from text and CSV.
# Both sides run through bench/lib/paired.sh: the whole process (the peer's whole pipeline),
# wall clock, in turn, medians of PAIRED_RUNS (at least 3). A side whose result does not
# hold what the sound document holds is failed, never timed: ours must end with a repaired or
# salvaged output whose text has the first and a late line of the document, each peer must
# exit cleanly and print the same two lines (a peer that cannot read the damaged file fails,
# which is the point of salvaging it).
# Prints one line per file, then the ratio: the largest ours / peer (goal: at most 1.5).
#   Usage: bench/salvage.sh [PERCENT]   (the documents' size against the defaults, 100;
#   VL_BENCH overrides the binary)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
bench=${VL_BENCH:-$root/build/bin/vl-bench}
# The script works in its own scratch folder: a path given relative to here is made whole.
case $bench in /*) ;; *) bench=$PWD/$bench ;; esac
[ -x "$bench" ] || { echo "vl-bench not found at $bench (build first)" >&2; exit 2; }
percent=${1:-100}
base=${TMPDIR:-/tmp}
work=$(mktemp -d "$base/vl-salvage.XXXXXX")
trap 'rm -rf "$work"' EXIT
. "$root/bench/lib/paired.sh"
paired_missing soffice antiword xls2csv zip /usr/bin/python3
/usr/bin/python3 -c 'import openpyxl' 2>/dev/null || { echo "python3-openpyxl is not installed" >&2; exit 2; }
cd "$work"
mkdir out sound

/usr/bin/python3 - "$percent" <<'PY'
import sys, zipfile, struct
scale = int(sys.argv[1]) / 100
xlsx_rows, doc_paras, xls_rows = (max(10, int(n * scale)) for n in (300000, 300000, 60000))
open("markers.txt", "w").write("\n".join([
    "row 1", f"row {xlsx_rows * 9 // 10}",
    "Paragraph 1 tells", f"Paragraph {doc_paras * 9 // 10} tells",
    "Keeper 1", f"Keeper {xls_rows * 9 // 10}"]) + "\n")
# About 50 MB of worksheet XML: numbers, shared strings and inline strings.
rows = []
strings = [f"keeper {i} of the northern light" for i in range(50000)]
with zipfile.ZipFile("sound/book.xlsx", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("[Content_Types].xml", '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/><Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/></Types>')
    z.writestr("_rels/.rels", '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>')
    z.writestr("xl/workbook.xml", '<?xml version="1.0"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets></workbook>')
    z.writestr("xl/_rels/workbook.xml.rels", '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/></Relationships>')
    z.writestr("xl/sharedStrings.xml", '<?xml version="1.0"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">' + "".join(f"<si><t>{s}</t></si>" for s in strings) + "</sst>")
    parts = ['<?xml version="1.0"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>']
    for r in range(1, xlsx_rows + 1):
        parts.append(f'<row r="{r}"><c r="A{r}" t="s"><v>{r % 50000}</v></c><c r="B{r}"><v>{r * 1.25}</v></c>'
                     f'<c r="C{r}"><v>{r}</v></c><c r="D{r}" t="inlineStr"><is><t>row {r}</t></is></c></row>')
    parts.append("</sheetData></worksheet>")
    z.writestr("xl/worksheets/sheet1.xml", "".join(parts))
data = open("sound/book.xlsx", "rb").read()
open("book.xlsx", "wb").write(data[: len(data) * 97 // 100])

with open("text.txt", "w") as f:
    for i in range(doc_paras):
        f.write(f"Paragraph {i} tells of the storm on the northern cape and the lamp that kept burning all night.\n")
with open("sheet.csv", "w") as f:
    for i in range(xls_rows):
        f.write(",".join([f"Keeper {i}", str(i * 7), f"{i / 8}", f"Harbour {i % 977}", str(i % 2 == 0).upper()] * 3) + "\n")
PY
profile="-env:UserInstallation=file://$work/profile"
soffice "$profile" --headless --convert-to doc --outdir sound text.txt >/dev/null 2>&1
soffice "$profile" --headless --convert-to xls --outdir sound sheet.csv >/dev/null 2>&1
/usr/bin/python3 - <<'PY'
import struct
for name in ("text.doc", "sheet.xls"):
    b = bytearray(open(f"sound/{name}", "rb").read())
    shift = struct.unpack_from("<H", b, 0x1E)[0]
    sect = struct.unpack_from("<I", b, 0x30)[0]
    o = (sect + 1) << shift
    b[o:o + (1 << shift)] = bytes(1 << shift)
    open(name, "wb").write(b)
PY

# Whether the text in $1 has both markers of lines $2 and $2 + 1 of markers.txt.
has_markers() {
  first=$(sed -n "${2}p" markers.txt); late=$(sed -n "$(($2 + 1))p" markers.txt)
  grep -qF "$first" "$1" && grep -qF "$late" "$1"
}
clear_out() { rm -rf out peer.txt fixed.xlsx; mkdir out; cat "$file" > /dev/null; }
PAIRED_PREPARE=clear_out
ours() {
  "$bench" repair "$file" --to out > vl.json || return 1
  grep -q '"outcome":"\(Repaired\|Recovered\|PartiallyRecovered\|Salvaged\)"' vl.json || return 1
  # The text of whatever it wrote: a package's members unzipped, a text or CSV as it is.
  for f in out/*; do
    case $f in
      *.xlsx|*.docx) unzip -p "$f" 2>/dev/null ;;
      *) cat "$f" ;;
    esac
  done > ours.txt
  has_markers ours.txt "$line"
}
xlsx_peer() {
  yes | zip -FF "$file" --out fixed.xlsx > /dev/null || return 1
  /usr/bin/python3 -c "import openpyxl,sys
for r in openpyxl.load_workbook(sys.argv[1], read_only=True).active.iter_rows(values_only=True): print(r)" fixed.xlsx > peer.txt || return 1
  has_markers peer.txt "$line"
}
doc_peer() { antiword "$file" > peer.txt && has_markers peer.txt "$line"; }
xls_peer() { xls2csv "$file" > peer.txt && has_markers peer.txt "$line"; }
file=book.xlsx line=1
paired "$file ($(stat -c %s "$file") bytes)" ours xlsx_peer "zip -FF + openpyxl read-only"
file=text.doc line=3
paired "$file ($(stat -c %s "$file") bytes)" ours doc_peer antiword
file=sheet.xls line=5
paired "$file ($(stat -c %s "$file") bytes)" ours xls_peer xls2csv
paired_summary 1.5 "each salvage at most 1.5x the fastest peer whose result holds the same text"
