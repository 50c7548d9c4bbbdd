#!/bin/sh
# Repairs an XLSX of about SIZE_MIB (made in this run: a workbook of text cells written
# straight as SpreadsheetML, zipped by Python's zipfile) whose central directory is damaged,
# with `vl-bench repair`, and with Info-ZIP's `zip -FF` on the same file beside it. Both
# outputs are checked with `unzip -t`. Prints one JSON line per tool,
#   {"tool","input_mib","seconds","cpu_seconds","output_ok"}
# then a closing {"input_mib","vl_seconds","zip_ff_seconds","seconds"} line.
# Usage: bench/zip_repair.sh [SIZE_MIB]   (default 100; VL_BENCH overrides the binary)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
bench=${VL_BENCH:-$root/build/bin/vl-bench}
size_mib=${1:-100}
[ -x "$bench" ] || { echo "vl-bench not found at $bench (build first)" >&2; exit 2; }
for tool in zip unzip python3 /usr/bin/time; do
  command -v $tool >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done
# Not /dev/shm: the repair refuses destinations under /dev.
base=${TMPDIR:-/tmp}
work=$(mktemp -d "$base/vl-zip-repair.XXXXXX")
[ -n "${VL_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
cd "$work"
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
start_all=$(now)

python3 - "$size_mib" <<'PY'
import os, sys, zipfile, binascii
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
                cells = "".join(f'<c r="{c}{row}" t="inlineStr"><is><t>{binascii.hexlify(os.urandom(12)).decode()}</t></is></c>' for c in "ABCD")
                f.write(f'<row r="{row}">{cells}</row>'.encode())
                row += 1
            f.write(b'</sheetData></worksheet>')
# Damage the central directory: every directory header loses its signature.
data = bytearray(open("book.xlsx", "rb").read())
i = data.find(b"PK\x01\x02")
while i >= 0:
    data[i + 2] = 0x09
    i = data.find(b"PK\x01\x02", i + 4)
open("damaged.xlsx", "wb").write(data)
PY
input_mib=$(awk -v b="$(stat -c %s damaged.xlsx)" 'BEGIN { printf "%.1f", b / 1048576 }')

run() {  # tool, then the command; prints the JSON line, returns the wall seconds in $secs
  tool=$1; shift
  t0=$(now)
  /usr/bin/time -f "%U %S" -o cpu.txt "$@" > /dev/null 2>&1 || true
  t1=$(now)
  secs=$(elapsed "$t0" "$t1")
  cpu=$(tail -n 1 cpu.txt | awk '{ printf "%.3f", $1 + $2 }')
}

mkdir -p out
run vl "$bench" repair "$work/damaged.xlsx" --to "$work/out"
vl_secs=$secs
ok=false; unzip -tq out/damaged.repaired.xlsx > /dev/null 2>&1 && ok=true
echo "{\"tool\":\"vl-bench repair\",\"input_mib\":$input_mib,\"seconds\":$vl_secs,\"cpu_seconds\":$cpu,\"output_ok\":$ok}"

run zipff sh -c 'yes | zip -FF damaged.xlsx --out fixed.xlsx'
ff_secs=$secs
ok=false; unzip -tq fixed.xlsx > /dev/null 2>&1 && ok=true
echo "{\"tool\":\"zip -FF\",\"input_mib\":$input_mib,\"seconds\":$ff_secs,\"cpu_seconds\":$cpu,\"output_ok\":$ok}"
echo "{\"input_mib\":$input_mib,\"vl_seconds\":$vl_secs,\"zip_ff_seconds\":$ff_secs,\"seconds\":$(elapsed "$start_all" "$(now)")}"
