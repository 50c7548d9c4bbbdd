#!/usr/bin/python3
"""Reference readings for the document salvage tests, by the libraries people trust.

  salvage_oracle.py xls FILE    cells of an XLS workbook read by xlrd
  salvage_oracle.py xlsx FILE   cells of an XLSX workbook read by openpyxl (cached values)
  salvage_oracle.py docx FILE   paragraphs of a DOCX read by python-docx
  salvage_oracle.py csv FILE    fields of a CSV file read by Python's csv module

Cells are printed one per line as sheet name, row, column, type and value separated by tabs,
sorted; types are n (number), s (text), b (boolean), e (error) and d (date, ISO text, with the
time when it is not midnight). Paragraphs and CSV rows are printed as JSON lines.
"""
import csv, datetime, json, sys


def number(v):
    v = float(v)
    return str(int(v)) if v.is_integer() and abs(v) < 1e15 else repr(v)


def date_text(v):
    if isinstance(v, datetime.datetime):
        if v.time() == datetime.time(0, 0):
            return v.date().isoformat()
        return v.replace(microsecond=0).isoformat()
    if isinstance(v, datetime.date):
        return v.isoformat()
    return str(v)


def text(v):
    return v.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n").replace("\r", "\\r")


def xls(path):
    import xlrd
    book = xlrd.open_workbook(path, formatting_info=False)
    out = []
    for sh in book.sheets():
        for r in range(sh.nrows):
            for c in range(sh.ncols):
                cell = sh.cell(r, c)
                t = cell.ctype
                if t == xlrd.XL_CELL_EMPTY or t == xlrd.XL_CELL_BLANK:
                    continue
                if t == xlrd.XL_CELL_TEXT:
                    if cell.value == "":
                        continue
                    out.append((sh.name, r, c, "s", text(cell.value)))
                elif t == xlrd.XL_CELL_NUMBER:
                    out.append((sh.name, r, c, "n", number(cell.value)))
                elif t == xlrd.XL_CELL_DATE:
                    dt = xlrd.xldate.xldate_as_datetime(cell.value, book.datemode)
                    out.append((sh.name, r, c, "d", date_text(dt)))
                elif t == xlrd.XL_CELL_BOOLEAN:
                    out.append((sh.name, r, c, "b", "1" if cell.value else "0"))
                elif t == xlrd.XL_CELL_ERROR:
                    out.append((sh.name, r, c, "e", xlrd.error_text_from_code.get(cell.value, "#N/A")))
    return out


def xlsx(path):
    import openpyxl
    book = openpyxl.load_workbook(path, data_only=True)
    out = []
    for ws in book.worksheets:
        for row in ws.iter_rows():
            for cell in row:
                v = cell.value
                if v is None or v == "":
                    continue
                r, c = cell.row - 1, cell.column - 1
                if isinstance(v, bool):
                    out.append((ws.title, r, c, "b", "1" if v else "0"))
                elif isinstance(v, (datetime.datetime, datetime.date)):
                    out.append((ws.title, r, c, "d", date_text(v)))
                elif isinstance(v, (int, float)):
                    out.append((ws.title, r, c, "n", number(v)))
                elif cell.data_type == "e":
                    out.append((ws.title, r, c, "e", v))
                else:
                    out.append((ws.title, r, c, "s", text(str(v))))
    return out


def main():
    mode, path = sys.argv[1], sys.argv[2]
    if mode in ("xls", "xlsx"):
        for line in sorted(xls(path) if mode == "xls" else xlsx(path)):
            print("\t".join(str(x) for x in line))
    elif mode == "docx":
        import docx
        for p in docx.Document(path).paragraphs:
            print(json.dumps(p.text, ensure_ascii=False))
    elif mode == "csv":
        with open(path, encoding="utf-8-sig", newline="") as f:
            for row in csv.reader(f):
                print(json.dumps(row, ensure_ascii=False))
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
