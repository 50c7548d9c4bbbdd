#!/bin/sh
# Document salvage through `vl-bench repair` (the repair entry, which salvages what it cannot
# repair) on a damaged XLSX of about 50 MB (the last member and the central directory cut
# off), a damaged DOC of about 20 MB and a damaged XLS (their directory sectors zeroed), with
# the peer tools over the sound documents beside them: `antiword` for the DOC, `xls2csv` for
# the XLS, and openpyxl's read-only reader for the XLSX. The XLSX is written by a small writer
# below; the DOC and the XLS by LibreOffice from text and CSV. Times are CPU seconds (user +
# system) of each side. Prints one JSON line per file:
#   {"file","mib","vl_cpu_seconds","vl_wall_seconds","peer","peer_cpu_seconds","vl_outcome"}
# then a closing {"seconds"} line. Usage: bench/salvage.sh   (VL_BENCH overrides the binary)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
bench=${VL_BENCH:-$root/build/bin/vl-bench}
[ -x "$bench" ] || { echo "vl-bench not found at $bench (build first)" >&2; exit 2; }
for tool in soffice antiword xls2csv python3 /usr/bin/time; do
  command -v $tool >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done
base=${TMPDIR:-/tmp}
work=$(mktemp -d "$base/vl-salvage.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir out sound
now() { date +%s.%N; }
start_all=$(now)

/usr/bin/python3 - <<'PY'
import zipfile, struct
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
    for r in range(1, 300001):
        parts.append(f'<row r="{r}"><c r="A{r}" t="s"><v>{r % 50000}</v></c><c r="B{r}"><v>{r * 1.25}</v></c>'
                     f'<c r="C{r}"><v>{r}</v></c><c r="D{r}" t="inlineStr"><is><t>row {r}</t></is></c></row>')
    parts.append("</sheetData></worksheet>")
    z.writestr("xl/worksheets/sheet1.xml", "".join(parts))
data = open("sound/book.xlsx", "rb").read()
open("book.xlsx", "wb").write(data[: len(data) * 97 // 100])

with open("text.txt", "w") as f:
    for i in range(300000):
        f.write(f"Paragraph {i} tells of the storm on the northern cape and the lamp that kept burning all night.\n")
with open("sheet.csv", "w") as f:
    for i in range(60000):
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

cpu() { awk '{ printf "%.3f", $1 + $2 }' "$1"; }
run() {  # file peer peer-command...
  file=$1; peer=$2; shift 2
  mib=$(awk -v s="$(stat -c %s "$file")" 'BEGIN { printf "%.1f", s / 1048576 }')
  t0=$(now)
  /usr/bin/time -f "%U %S" -o vl.time "$bench" repair "$file" --to out > vl.out 2>&1 || true
  t1=$(now)
  outcome=$(grep -o '"outcome":"[A-Za-z]*"' vl.out | head -1 | cut -d'"' -f4)
  /usr/bin/time -f "%U %S" -o peer.time "$@" > /dev/null 2>&1 || true
  printf '{"file":"%s","mib":%s,"vl_cpu_seconds":%s,"vl_wall_seconds":%s,"peer":"%s","peer_cpu_seconds":%s,"vl_outcome":"%s"}\n' \
    "$file" "$mib" "$(cpu vl.time)" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')" "$peer" \
    "$(cpu peer.time)" "$outcome"
}
run book.xlsx "openpyxl read-only" /usr/bin/python3 -c "import openpyxl,sys; [r for r in openpyxl.load_workbook(sys.argv[1], read_only=True).active.iter_rows(values_only=True)]" sound/book.xlsx
run text.doc antiword antiword sound/text.doc
run sheet.xls xls2csv xls2csv sound/sheet.xls
printf '{"seconds":%s}\n' "$(awk -v a="$start_all" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }')"
