/*
 * Turns salvaged sheets into a values-only workbook and one CSV output per sheet, and packs named
 * parts into a zip package. write_xlsx cleans the sheet names, builds the XML parts in memory,
 * packages them, and then adds CSV outputs whose text is produced when their stream is called.
 * Those streams share ownership of the sheets and draw on one size budget, so the order in which
 * they run decides which sheet gets cut. Cells must arrive sorted by row and then by column,
 * because row markup and CSV separators are both derived from the step between neighbouring cells.
 */
#include "repair/salvage/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "domain/text.h"
#include "formats/xml/tokenizer.h"
#include "formats/zip/records.h"
#include "repair/salvage/docx.h"

namespace vl::repair::salvage {

namespace xml = formats::xml;
namespace zip = formats::zip;
using formats::as_bytes;

namespace {

constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kRelNs = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr std::string_view kOfficeRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
// Stands in for infinities and NaN in both the workbook and the CSV text, since a numeric cell
// cannot hold them.
constexpr std::string_view kNonFiniteText = "#NUM!";

// Names are cut and cleaned as code points so that a length limit cannot split a UTF-8 sequence.
// U8_NEXT moves `i` forward and gives a negative value for malformed bytes, which become U+FFFD.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  int32_t i = 0;
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, n, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

std::string to_utf8(std::u32string_view cps) {
  std::string out;
  for (char32_t c : cps) append_utf8(out, static_cast<uint32_t>(c));
  return out;
}

// Gives the key under which names are compared, so that "Data" and "DATA" collide. The lowered
// form goes into the sets of taken names and not into the output.
std::string lower_full(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower()
      .toUTF8String(out);
  return out;
}

// Uses the Unicode white space property, so no-break and ideographic spaces are trimmed as well as
// ASCII ones.
std::u32string trim_white(std::u32string s) {
  size_t b = 0, e = s.size();
  while (b < e && u_isUWhiteSpace(static_cast<UChar32>(s[b]))) ++b;
  while (e > b && u_isUWhiteSpace(static_cast<UChar32>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// The match is exact, case included. Error text outside this list is written as an ordinary string
// by append_cell_xml.
bool is_known_error(std::string_view t) {
  for (std::string_view e : {"#NULL!", "#DIV/0!", "#VALUE!", "#REF!", "#NAME?", "#NUM!", "#N/A", "#GETTING_DATA"}) {
    if (t == e) return true;
  }
  return false;
}

// A date's serial in the 1900 system, which the written workbook uses.
double serial_1900(const DateValue& d) { return d.date1904 ? d.serial + kDate1904Offset : d.serial; }

// Counts code points, not bytes, and cuts where the first character beyond the limit begins. With
// limit 1, "éa" is cut at offset 2, after both bytes of the first letter.
std::string first_chars(std::string_view text, size_t limit) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so every other byte starts a character.
    if ((static_cast<uint8_t>(text[i]) & 0xC0) != 0x80) {
      if (count == limit) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

void append_cell_xml(std::string& out, const SalvagedCell& cell) {
  // Rows and columns are stored from zero: row 0, column 27 becomes AB1. Widening before the
  // addition keeps the largest 32-bit row from wrapping to 0.
  const std::string ref = column_letters(cell.column) + std::to_string(uint64_t{cell.row} + 1);
  auto inline_text = [&](std::string_view text) {
    // Inline strings keep the text in the cell itself, so the package needs no shared strings
    // part. The text is shortened before escaping, so the cut cannot fall inside an entity.
    out += fmt::format("<c r=\"{}\" t=\"inlineStr\"><is><t xml:space=\"preserve\">{}</t></is></c>", ref,
                       xml::escape_xml_text(first_chars(text, kMaxInlineStringChars)));
  };
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, NumberValue>) {
          if (std::isfinite(v.value)) {
            out += fmt::format("<c r=\"{}\"><v>{}</v></c>", ref, number_text(v.value));
          } else {
            out += fmt::format("<c r=\"{}\" t=\"e\"><v>{}</v></c>", ref, kNonFiniteText);
          }
        } else if constexpr (std::is_same_v<T, DateValue>) {
          // The style numbers are positions in the cellXfs list of styles_xml: 2 shows date and
          // time, 1 the date alone. A 'T' in the date's text marks the presence of a time.
          out += fmt::format("<c r=\"{}\" s=\"{}\"><v>{}</v></c>", ref, v.text.find('T') != std::string::npos ? 2 : 1,
                             number_text(serial_1900(v)));
        } else if constexpr (std::is_same_v<T, BoolValue>) {
          out += fmt::format("<c r=\"{}\" t=\"b\"><v>{}</v></c>", ref, v.value ? "1" : "0");
        } else if constexpr (std::is_same_v<T, ErrorValue>) {
          if (is_known_error(v.text)) {
            out += fmt::format("<c r=\"{}\" t=\"e\"><v>{}</v></c>", ref, xml::escape_xml_text(v.text));
          } else {
            inline_text(v.text);
          }
        } else {
          // Reached by every remaining alternative of the variant, so a new one must either have a
          // `text` member or get its own branch.
          inline_text(v.text);
        }
      },
      cell.value);
}

// The order of the cellXfs entries is a contract with append_cell_xml: 0 is the default, 1 uses
// format 164 for dates, 2 uses format 165 for date and time. Inserting an entry before them would
// change how date cells are shown. The string is built on the first call and reused.
const std::string& styles_xml() {
  static const std::string s =
      std::string(kXmlDeclaration) + "<styleSheet xmlns=\"" + std::string(kMainNs) +
      "\"><numFmts count=\"2\"><numFmt numFmtId=\"164\" formatCode=\"yyyy\\-mm\\-dd\"/>"
      "<numFmt numFmtId=\"165\" formatCode=\"yyyy\\-mm\\-dd\\ hh:mm:ss\"/></numFmts>"
      "<fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
      "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill "
      "patternType=\"gray125\"/></fill></fills>"
      "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
      "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
      "<cellXfs count=\"3\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
      "<xf numFmtId=\"164\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
      "<xf numFmtId=\"165\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/></cellXfs>"
      "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles></styleSheet>";
  return s;
}

// CSV text goes to its file in pieces of this size, so that no CSV file is ever held whole.
constexpr size_t kCsvPieceBytes = 262'144;

// Collects text and hands it to the writer in pieces, while counting all text it was given. The
// first failed write is kept in `status_`: later text is still counted but no longer written. Call
// finish() at the end, since nothing else sends the last partial piece.
class CsvText {
 public:
  explicit CsvText(const SalvagePieceWriter& write) : write_(write) { buffer_.reserve(kCsvPieceBytes); }
  CsvText& operator+=(std::string_view text) {
    size_ += text.size();
    buffer_ += text;
    // The test follows the append, so a piece is longer than the nominal size when a long field
    // arrives whole.
    if (buffer_.size() >= kCsvPieceBytes) flush();
    return *this;
  }
  CsvText& operator+=(char c) {
    ++size_;
    buffer_ += c;
    if (buffer_.size() >= kCsvPieceBytes) flush();
    return *this;
  }
  uint64_t size() const { return size_; }
  bool ok() const { return status_.has_value(); }
  [[nodiscard]] Status finish() {
    flush();
    return status_;
  }

 private:
  void flush() {
    if (status_ && !buffer_.empty()) status_ = write_(buffer_);
    // Cleared after a failure too, so the buffer does not keep growing once writing has stopped.
    buffer_.clear();
  }
  // Held by reference: the writer must outlive this object.
  const SalvagePieceWriter& write_;
  std::string buffer_;
  uint64_t size_ = 0;
  Status status_;
};

// Quotes are added just where a comma, quote or line break would be misread, and inner quotes are
// doubled: a "b" becomes "a ""b""".
void append_csv_field(CsvText& out, const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// Writes one sheet's CSV text. `budget` is what the workbook's CSV files may still take; the
// file stops at the field that passes its own limit or the budget, so no row, however wide,
// runs past either.
[[nodiscard]] Status stream_csv(const SalvagedSheet& sheet, const SalvagePieceWriter& write, uint64_t& budget,
                                Notes& notes) {
  CsvText text(write);
  text += "\xEF\xBB\xBF";
  const uint64_t limit = std::min<uint64_t>(kMaxCsvBytes, budget);
  // `line` is the number of line breaks written so far and `commas` the number of separators in
  // the current row. Together they give the position that the next cell is measured from.
  uint64_t line = 0, commas = 0;
  bool prefixed = false, cut = false;
  const auto& cells = sheet.cells;
  for (size_t i = 0; i < cells.size() && !cut && text.ok();) {
    // The gap to this row is priced before any line break is written, so one cell in a very
    // distant row cannot produce a flood of them. With a limit of 100 and 3 bytes written, 97 / 2
    // allows 48 breaks. A row number below `line` would wrap to a huge gap and end the file, hence
    // the need for sorted rows.
    const uint32_t row = cells[i].row;
    // Each skipped row is a line break of two bytes.
    if (row - line > (limit - std::min<uint64_t>(limit, text.size())) / 2) {
      cut = true;
      break;
    }
    while (line < row) {
      text += "\r\n";
      ++line;
      commas = 0;
    }
    for (; i < cells.size() && cells[i].row == row; ++i) {
      // Each missing comma costs one byte. The size is tested first so that the subtraction after
      // it cannot wrap.
      if (text.size() >= limit || cells[i].column - commas > limit - text.size()) {
        cut = true;
        break;
      }
      // Empty columns become bare separators: cells in columns 0 and 3 give a,,,b.
      while (commas < cells[i].column) {
        text += ',';
        ++commas;
      }
      append_csv_field(text, csv_cell_text(cells[i].value, prefixed));
      // The field is already complete here, closing quote included, so the file may pass the limit
      // by as much as this one field and the last line break.
      if (text.size() > limit) {
        cut = true;
        break;
      }
    }
  }
  // Ends the last row. A sheet without cells gives just the byte order mark and this line break.
  text += "\r\n";
  // A failed write returns here, before the budget is charged or a note is added.
  VL_TRY_STATUS(text.finish());
  // The text can be longer than what was left, so the charge is clamped and the budget stops at
  // zero. A later sheet with cells then writes the mark and one line break and is reported as cut.
  budget -= std::min<uint64_t>(budget, text.size());
  if (cut) add_note(notes, "salvage.csv_truncated_size_limit");
  if (prefixed) add_note(notes, "salvage.csv_formula_like_text_prefixed");
  return {};
}

// Fills in the description now and leaves the text to the stream. The details carry the workbook's
// sheet name, while the suffix uses the file name, which may differ from it.
SalvageOutput csv_output(std::shared_ptr<const std::vector<SalvagedSheet>> sheets, size_t index,
                         const std::string& workbook_name, const std::string& csv_name,
                         std::shared_ptr<uint64_t> budget) {
  const SalvagedSheet& sheet = (*sheets)[index];
  SalvageOutput out;
  out.suffix = "." + csv_name + ".csv";
  out.details = {"sheet:" + workbook_name, fmt::format("rows:{}", count_distinct_rows(sheet)),
                 fmt::format("cells:{}", sheet.cells.size())};
  if (sheet.truncated) out.details.emplace_back("truncated:true");
  out.kind = "sheet_csv";
  out.file_type = FileKind::Txt;
  // The closure shares ownership of the sheets and the budget, so it can run after write_xlsx has
  // returned. Running it again charges the budget again.
  out.stream = [sheets = std::move(sheets), index, budget = std::move(budget)](const SalvagePieceWriter& write,
                                                                               Notes& notes) {
    return stream_csv((*sheets)[index], write, *budget, notes);
  };
  return out;
}

}  // namespace

// Writes plain decimals without an exponent: 3.0 gives "3" and 1e-7 gives "0.0000001". Whole
// numbers below 1e15 go through an integer, well inside the range of int64_t, which also turns
// negative zero into "0".
std::string number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (value == std::trunc(value) && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<int64_t>(value));
  }
  // The longest shortest-form outputs, those of the tiniest doubles, stay under 350 characters, so
  // the conversion has room and its error code needs no test.
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// Column letters count without a zero digit, which is why 1 is subtracted before each division.
// For column 27, n is 28: 27 % 26 gives B, then n becomes 1 and gives A, so the result is "AB".
// Column 25 is "Z" and 26 is "AA".
std::string column_letters(uint32_t column) {
  std::string out;
  uint64_t n = uint64_t{column} + 1;
  while (n > 0) {
    const uint64_t r = (n - 1) % 26;
    out.insert(out.begin(), static_cast<char>('A' + r));
    n = (n - 1) / 26;
  }
  return out;
}

// `prefixed` is set but not reset here, so one flag can gather the answer for a whole sheet.
std::string csv_cell_text(const CellValue& value, bool& prefixed) {
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, NumberValue>) {
          return std::isfinite(v.value) ? number_text(v.value) : std::string(kNonFiniteText);
        } else if constexpr (std::is_same_v<T, DateValue>) {
          std::string t = v.text;
          for (char& c : t) {
            if (c == 'T') c = ' ';
          }
          return t;
        } else if constexpr (std::is_same_v<T, BoolValue>) {
          return v.value ? "TRUE" : "FALSE";
        } else if constexpr (std::is_same_v<T, ErrorValue>) {
          return v.text;
        } else {
          const std::string& t = v.text;
          // Spreadsheet programs may take a field that starts this way for a formula. The test
          // covers text values alone, so the number -5 stays "-5" while the text "-5" becomes
          // "'-5".
          if (!t.empty() && (t[0] == '=' || t[0] == '+' || t[0] == '-' || t[0] == '@' || t[0] == '\t' || t[0] == '\r')) {
            prefixed = true;
            return "'" + t;
          }
          return t;
        }
      },
      value);
}

// The result has one name per input at the same index, which write_xlsx relies on. Names differ
// from each other even when case is ignored, and none is longer than kMaxSheetNameChars code
// points.
std::vector<std::string> sanitize_sheet_names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string> taken;
  for (size_t i = 0; i < names.size(); ++i) {
    std::u32string cps = code_points(names[i]);
    for (char32_t& c : cps) {
      // Excel does not accept these punctuation marks in a sheet name. Control characters are
      // replaced along with them.
      if (c < 0x20 || c == U'[' || c == U']' || c == U':' || c == U'*' || c == U'?' || c == U'/' || c == U'\\') c = U'_';
    }
    size_t b = 0, e = cps.size();
    while (b < e && cps[b] == U'\'') ++b;
    while (e > b && cps[e - 1] == U'\'') --e;
    cps = trim_white(cps.substr(b, e - b));
    // Excel reserves the name History. The substitute is numbered by position, so a nameless third
    // sheet becomes "Sheet3" even if the first two kept their names.
    if (cps.empty() || ascii_iequals(to_utf8(cps), "history")) cps = code_points(fmt::format("Sheet{}", i + 1));
    if (cps.size() > kMaxSheetNameChars) cps.resize(kMaxSheetNameChars);
    std::string name = to_utf8(cps);
    for (uint64_t k = 2; taken.contains(lower_full(name)); ++k) {
      const std::u32string suffix = code_points(fmt::format(" ({})", k));
      // The suffix is attached to the cleaned name `cps`, not to the previous attempt, so the
      // tries run "Data (2)", "Data (3)" without piling up. A full-length name gives up as many
      // characters as the suffix needs, four for " (2)".
      const size_t keep = suffix.size() >= kMaxSheetNameChars ? 0 : kMaxSheetNameChars - suffix.size();
      name = to_utf8(std::u32string_view(cps).substr(0, keep)) + to_utf8(suffix);
    }
    taken.insert(lower_full(name));
    out.push_back(std::move(name));
  }
  return out;
}

// Letters and digits of any script are kept; dots, slashes and other signs become underscores, so
// "Q1/24.v2" gives "Q1_24_v2". Trimming comes after the cut, which may have left a space at the
// end. Different names can share a stem, so the caller has to make them unique.
std::string csv_file_stem(std::string_view sheet_name) {
  std::u32string cps = code_points(sheet_name);
  if (cps.size() > kMaxCsvStemChars) cps.resize(kMaxCsvStemChars);
  for (char32_t& c : cps) {
    if (!(u_isalnum(static_cast<UChar32>(c)) || c == U' ' || c == U'-' || c == U'_')) c = U'_';
  }
  cps = trim_white(cps);
  return cps.empty() ? std::string("sheet") : to_utf8(cps);
}

Result<std::vector<uint8_t>> write_prepared_zip(const std::vector<zip::ZipWriteEntry>& entries) {
  std::vector<zip::ZipWriteEntry> flagged = entries;
  // Replaces all flags of the copied entries, leaving just the mark that member names are UTF-8.
  for (auto& e : flagged) e.flags = zip::kFlagUtf8;
  return zip::write_zip_archive(flagged, {});
}

// Members are stored in the order given. The time stamp is a constant, so the package does not
// depend on the clock. The first member that fails to compress ends the build with its error.
Result<std::vector<uint8_t>> build_salvage_package(const std::vector<std::pair<std::string, std::string>>& members) {
  std::vector<zip::ZipWriteEntry> entries;
  entries.reserve(members.size());
  for (const auto& [name, content] : members) {
    VL_TRY(auto e, zip::deflate_zip_entry(as_bytes(name), as_bytes(content), kSalvageDosTime, kSalvageDosDate));
    entries.push_back(std::move(e));
  }
  return write_prepared_zip(entries);
}

// Returns the workbook first, then one CSV output per sheet in sheet order. `kept` must not be
// null. An error while building the workbook means that no CSV outputs are returned either.
Result<std::vector<SalvageOutput>> write_xlsx(std::shared_ptr<const std::vector<SalvagedSheet>> kept) {
  const std::vector<SalvagedSheet>& sheets = *kept;
  std::vector<std::string> raw_names;
  for (const auto& s : sheets) raw_names.push_back(s.name);
  const std::vector<std::string> names = sanitize_sheet_names(raw_names);

  std::string types = std::string(kXmlDeclaration) +
                      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                      "<Override PartName=\"/xl/workbook.xml\" "
                      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
                      "<Override PartName=\"/xl/styles.xml\" "
                      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>";
  std::string workbook = std::string(kXmlDeclaration) + "<workbook xmlns=\"" + std::string(kMainNs) + "\" xmlns:r=\"" +
                         std::string(kOfficeRelNs) + "\"><sheets>";
  std::string wb_rels = std::string(kXmlDeclaration) + "<Relationships xmlns=\"" + std::string(kRelNs) +
                        "\"><Relationship Id=\"rId1\" Type=\"" + std::string(kOfficeRelNs) +
                        "/styles\" Target=\"styles.xml\"/>";
  std::vector<std::pair<std::string, std::string>> worksheets;
  uint64_t total_xml = 0, total_cells = 0;
  for (size_t i = 0; i < sheets.size(); ++i) {
    const size_t n = i + 1;
    types += fmt::format(
        "<Override PartName=\"/xl/worksheets/sheet{}.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>",
        n);
    // rId1 belongs to the styles part, so sheet n uses rId n + 1: the first sheet has sheetId 1,
    // rId2 and the file sheet1.xml. The relationship written next must use the same numbers.
    workbook += fmt::format("<sheet name=\"{}\" sheetId=\"{}\" r:id=\"rId{}\"/>", xml::escape_xml_text(names[i]), n, n + 1);
    wb_rels += fmt::format("<Relationship Id=\"rId{}\" Type=\"{}/worksheet\" Target=\"worksheets/sheet{}.xml\"/>", n + 1,
                           kOfficeRelNs, n);
    std::string part = std::string(kXmlDeclaration) + "<worksheet xmlns=\"" + std::string(kMainNs) + "\"><sheetData>";
    bool open_row = false;
    uint32_t last_row = 0;
    for (const SalvagedCell& cell : sheets[i].cells) {
      // A change of row number closes one row element and opens the next. `open_row` is needed
      // because `last_row` starts at 0, which is itself a valid row.
      if (!open_row || cell.row != last_row) {
        if (open_row) part += "</row>";
        part += fmt::format("<row r=\"{}\">", uint64_t{cell.row} + 1);
        open_row = true;
        last_row = cell.row;
      }
      append_cell_xml(part, cell);
      // The limit covers all worksheets together and is tested after each cell, so an oversized
      // workbook is given up early instead of being built whole.
      if (part.size() + total_xml > kMaxWorksheetXmlBytes) {
        return std::unexpected(DomainError(ErrorKind::LimitExceeded, "salvage.output_too_large"));
      }
    }
    if (open_row) part += "</row>";
    part += "</sheetData></worksheet>";
    total_xml += part.size();
    total_cells += sheets[i].cells.size();
    worksheets.emplace_back(fmt::format("xl/worksheets/sheet{}.xml", n), std::move(part));
  }
  types += "</Types>";
  workbook += "</sheets></workbook>";
  wb_rels += "</Relationships>";
  const std::string root_rels = std::string(kXmlDeclaration) + "<Relationships xmlns=\"" + std::string(kRelNs) +
                                "\"><Relationship Id=\"rId1\" Type=\"" + std::string(kOfficeRelNs) +
                                "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>";

  std::vector<std::pair<std::string, std::string>> members = {{"[Content_Types].xml", std::move(types)},
                                                              {"_rels/.rels", root_rels},
                                                              {"xl/workbook.xml", std::move(workbook)},
                                                              {"xl/_rels/workbook.xml.rels", std::move(wb_rels)},
                                                              {"xl/styles.xml", styles_xml()}};
  for (auto& w : worksheets) members.push_back(std::move(w));
  VL_TRY(auto package, build_salvage_package(members));

  std::vector<SalvageOutput> outputs;
  SalvageOutput book;
  book.suffix = ".values.xlsx";
  book.bytes = std::move(package);
  book.details = {fmt::format("sheets:{}", sheets.size()), fmt::format("cells:{}", total_cells)};
  book.kind = "values_xlsx";
  book.file_type = FileKind::Xlsx;
  outputs.push_back(std::move(book));

  std::set<std::string> used;
  // The CSV files are written one after another in this order and share one budget.
  auto csv_budget = std::make_shared<uint64_t>(kMaxCsvTotalBytes);
  for (size_t i = 0; i < sheets.size(); ++i) {
    const std::string stem = csv_file_stem(names[i]);
    std::string name = stem;
    // Distinct sheet names can give one stem: "a.b" and "a+b" both become "a_b", and the second
    // file is named "a_b 2". The comparison ignores case because some file systems do.
    for (uint64_t k = 2; used.contains(lower_full(name)); ++k) name = fmt::format("{} {}", stem, k);
    used.insert(lower_full(name));
    outputs.push_back(csv_output(kept, i, names[i], name, csv_budget));
  }
  return outputs;
}

// Returns the stored bytes for the workbook, or runs the stream and gathers its pieces in memory.
// For a CSV output each call spends the shared budget and may add notes, so a repeated call can
// give a shorter file.
Result<std::vector<uint8_t>> output_bytes(const SalvageOutput& output, Notes& notes) {
  if (!output.stream) return output.bytes;
  std::vector<uint8_t> bytes;
  VL_TRY_STATUS(output.stream(
      [&](std::string_view piece) -> Status {
        bytes.insert(bytes.end(), piece.begin(), piece.end());
        return {};
      },
      notes));
  return bytes;
}

}  // namespace vl::repair::salvage
