/*
 * Opens the zip package, then walks its XML parts token by token and turns each worksheet's c
 * elements into typed cells. The order of the passes matters: shared strings, date styles and the
 * date system fill one Workbook first, because cell_value reads them while the sheets are walked.
 * The sheet list comes from the workbook part, and worksheet parts it does not name are added
 * behind it. Missing or cut-off parts leave notes and counts, while an error from the zip reader
 * or a cancellation ends the whole salvage.
 */
#include "repair/salvage/xlsx.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "domain/seeded_hash.h"
#include "domain/text.h"
#include "formats/ooxml/opc.h"
#include "formats/xml/tokenizer.h"
#include "formats/zip/parts.h"

namespace vl::repair::salvage {

namespace ooxml = formats::ooxml;
namespace xml = formats::xml;
namespace zip = formats::zip;
using formats::Bytes;
using formats::xml::XmlEnd;
using formats::xml::XmlToken;
using formats::xml::XmlTokenizer;

namespace {

using xml::XmlTokenizer;
using xml::XmlToken;
using xml::XmlStartTag;
using xml::XmlEndTag;
using xml::XmlText;
using xml::XmlOther;
using xml::XmlEnd;
using xml::xml_local_name;

constexpr uint64_t kTokenCancelPeriod = 256;

// One Poll serves the whole salvage, so the count runs on from the shared strings into the sheets;
// the flag is looked at on ticks 256, 512 and so on.
struct Poll {
  const CancelFlag& cancel;
  uint64_t count = 0;
  [[nodiscard]] Status tick() {
    if (++count % kTokenCancelPeriod == 0) return check_cancelled(cancel);
    return {};
  }
};

// The text the salvaged cells of one workbook may hold in all: many cells can name one long
// shared string, and each cell holds its own copy.
constexpr uint64_t kMaxSalvagedTextBytes = 134'217'728;

// The package's parts by name (names are unique), so that many sheets cost one look-up each.
class PartIndex {
 public:
  // The keys are views of the parts' own names and the values point into the vector, so the vector
  // must outlive the index and must not change after this.
  explicit PartIndex(const std::vector<zip::ZipPart>& parts) {
    by_name_.reserve(parts.size());
    for (const auto& p : parts) by_name_.try_emplace(p.name, &p);
  }
  const zip::ZipPart* find(std::string_view name) const {
    const auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : it->second;
  }

 private:
  std::unordered_map<std::string_view, const zip::ZipPart*, SeededTextHash> by_name_;
};

uint64_t text_bytes(const CellValue& v) {
  if (const auto* t = std::get_if<TextValue>(&v)) return t->text.size();
  if (const auto* d = std::get_if<DateValue>(&v)) return d->text.size();
  if (const auto* e = std::get_if<ErrorValue>(&v)) return e->text.size();
  return 0;
}

bool is_end(const XmlToken& t) { return std::holds_alternative<XmlEnd>(t); }

// Call it just after the start tag of element was read: it consumes everything up to and including
// the matching end tag, or to the end of the input, and gives what it has by then. Only text
// inside t counts, and text under rPh (phonetic hints) is left out, so runs "Ab" and "c" with a
// hint "x" give "Abc".
std::string read_rich_text(XmlTokenizer& tok, std::string_view element) {
  std::string text;
  bool inside_t = false;
  uint64_t phonetic = 0;
  for (;;) {
    const XmlToken t = tok.next();
    if (is_end(t)) break;
    if (const auto* s = std::get_if<XmlStartTag>(&t)) {
      const auto local = xml_local_name(s->name);
      if (local == "t" && !s->self_closing && phonetic == 0) inside_t = true;
      // A self-closing rPh has no end tag to lower the count again, so counting it would mute the
      // rest of the string.
      if (local == "rPh" && !s->self_closing) ++phonetic;
    } else if (const auto* e = std::get_if<XmlEndTag>(&t)) {
      const auto local = xml_local_name(e->name);
      if (local == element) break;
      if (local == "rPh" && phonetic > 0) --phonetic;
      if (local == "t") inside_t = false;
    } else if (const auto* x = std::get_if<XmlText>(&t)) {
      // The size is tested before the append, so the last chunk may pass the cap. Tokens are still
      // consumed after that, which leaves the tokenizer behind the element for the caller.
      if (inside_t && phonetic == 0 && text.size() <= kMaxCollectedTextBytes) text += xml::unescape_xml_text(x->text);
    } else if (const auto* o = std::get_if<XmlOther>(&t)) {
      if (inside_t && phonetic == 0 && o->content) text += utf8_lossy(*o->content);
    }
  }
  return text;
}

// Number format ids that mean a date or time without a numFmt entry of their own: 14 and 22 do, 0
// (General) and 23 do not.
bool builtin_date_format(uint64_t id) {
  return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58) ||
         (id >= 71 && id <= 81);
}

std::string_view trim_ascii(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

// Trims Unicode white space (the ASCII set and U+0085, U+00A0 and the U+2000 block as UTF-8).
std::string_view trim_unicode(std::string_view s) {
  // lead and trail give the byte length of one white space character at their end of the text, or
  // 0 when there is none. A two-byte character is thus removed whole, and the loops below stop at
  // the first 0.
  auto lead = [](std::string_view v) -> size_t {
    if (v.empty()) return 0;
    const auto c = static_cast<uint8_t>(v[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (v.size() >= 2 && c == 0xC2 && (static_cast<uint8_t>(v[1]) == 0x85 || static_cast<uint8_t>(v[1]) == 0xA0)) return 2;
    return 0;
  };
  auto trail = [](std::string_view v) -> size_t {
    if (v.empty()) return 0;
    const auto c = static_cast<uint8_t>(v.back());
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (v.size() >= 2 && static_cast<uint8_t>(v[v.size() - 2]) == 0xC2 && (c == 0x85 || c == 0xA0)) return 2;
    return 0;
  };
  for (size_t n; (n = lead(s)) > 0;) s.remove_prefix(n);
  for (size_t n; (n = trail(s)) > 0;) s.remove_suffix(n);
  return s;
}

// The whole text must be one number: "12abc", an empty text and a value out of double's range all
// give nothing. The plus sign is removed first because from_chars does not accept one.
std::optional<double> parse_number(std::string_view text) {
  text = trim_unicode(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double v = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  // from_chars also reads "inf" and "nan": the caller drops what is not finite.
  return v;
}

// One to three letters, any '$', then a row number of at least 1.
std::optional<std::pair<uint32_t, uint32_t>> parse_cell_ref(std::string_view r) {
  // The letters are base 26 digits running from 1 to 26, and the result is zero-based (row,
  // column): "AB12" gives 1 * 26 + 2 = 28, so (11, 27). A fourth letter refuses the reference.
  size_t i = 0;
  uint64_t col = 0;
  while (i < r.size() && ((r[i] >= 'A' && r[i] <= 'Z') || (r[i] >= 'a' && r[i] <= 'z'))) {
    if (i == 3) return std::nullopt;
    const char c = static_cast<char>(r[i] >= 'a' ? r[i] - 'a' + 'A' : r[i]);
    col = col * 26 + static_cast<uint64_t>(c - 'A' + 1);
    ++i;
  }
  if (i == 0) return std::nullopt;
  while (i < r.size() && r[i] == '$') ++i;
  const auto row = parse_unsigned(r.substr(i), UINT32_MAX);
  // Row 0 must be refused here, since the subtraction below would wrap to the largest row.
  if (!row || *row == 0) return std::nullopt;
  return std::pair<uint32_t, uint32_t>(static_cast<uint32_t>(*row - 1), static_cast<uint32_t>(col - 1));
}

struct XlsxSheetRef {
  std::string name;
  std::string part;
};

struct Workbook {
  // Cells name a string by its position, so empty strings must keep their place too.
  std::vector<std::string> shared;
  // One entry for each xf of cellXfs, in file order; a cell's s attribute is the index.
  std::vector<bool> style_dates;
  bool date1904 = false;
  uint64_t formulas = 0, missing_shared = 0;
};

// Chooses the value by the cell's t attribute; a type not handled by name, including an absent
// one, is read as a number. Nothing means that the cell is left out. The counter missing comes as
// its own reference because wb is const here.
std::optional<CellValue> cell_value(const Workbook& wb, std::string_view type, uint64_t style,
                                    const std::optional<std::string>& value, const std::optional<std::string>& inline_text,
                                    uint64_t& missing) {
  if (type == "inlineStr") {
    if (!inline_text || inline_text->empty()) return std::nullopt;
    return TextValue{*inline_text};
  }
  if (!value) return std::nullopt;
  if (type == "b") return parse_cell_bool(*value);
  if (type == "e") return ErrorValue{*value};
  if (type == "d" || type == "str") {
    if (value->empty()) return std::nullopt;
    return TextValue{*value};
  }
  if (type == "s") {
    const auto index = parse_unsigned(trim_ascii(*value), UINT64_MAX);
    if (!index) return std::nullopt;
    CellValue v = lookup_shared_string(wb.shared, *index, missing);
    // std::get throws on another alternative, so lookup_shared_string has to give a TextValue
    // whatever the index is.
    if (std::get<TextValue>(v).text.empty()) return std::nullopt;
    return v;
  }
  const auto number = parse_number(*value);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  // A style index past the table is no date. When format_excel_date gives no text, the cell falls
  // through and keeps its plain number.
  if (style < wb.style_dates.size() && wb.style_dates[style]) {
    if (auto text = format_excel_date(*number, wb.date1904)) return DateValue{*text, *number, wb.date1904};
  }
  return NumberValue{*number};
}

}  // namespace

Result<SpreadsheetSalvage> salvage_xlsx(Bytes bytes, const CancelFlag& cancel) {
  VL_TRY(auto parts_read, zip::read_zip_parts(bytes, is_xlsx_package_part, cancel));
  const std::vector<zip::ZipPart>& parts = parts_read;
  const PartIndex index(parts);
  const auto find_part = [&](std::string_view name) { return index.find(name); };
  SpreadsheetSalvage out;
  Workbook wb;
  Poll poll{cancel};

  // Shared strings. Nothing is reserved from a declared count: the list grows only with
  // the strings actually present, up to the cap.
  if (const auto* ss = find_part("xl/sharedStrings.xml")) {
    if (!ss->complete) add_note(out.notes, "salvage.shared_strings_partial");
    XmlTokenizer tok{Bytes(ss->data)};
    while (wb.shared.size() < kMaxSharedStrings) {
      const XmlToken t = tok.next();
      if (is_end(t)) break;
      VL_TRY_STATUS(poll.tick());
      const auto* s = std::get_if<XmlStartTag>(&t);
      if (!s || xml_local_name(s->name) != "si") continue;
      // A self-closing si has no end tag, so reading on would swallow the next string; it is
      // stored as empty to keep the later indexes right. If the input ends inside a string, the
      // part read so far is kept.
      wb.shared.push_back(s->self_closing ? std::string() : read_rich_text(tok, "si"));
    }
  }

  // Styles.
  if (const auto* styles = find_part("xl/styles.xml")) {
    std::unordered_map<uint64_t, bool> custom;
    XmlTokenizer tok{Bytes(styles->data)};
    bool in_xfs = false;
    for (;;) {
      const XmlToken t = tok.next();
      if (is_end(t)) break;
      if (const auto* s = std::get_if<XmlStartTag>(&t)) {
        const auto local = xml_local_name(s->name);
        if (local == "numFmt") {
          const auto id_text = xml::find_xml_attribute(s->rest, "numFmtId");
          const auto code = xml::find_xml_attribute(s->rest, "formatCode");
          const auto id = id_text ? parse_unsigned(*id_text, UINT32_MAX) : std::nullopt;
          // The xf entries look this map up as they are read, so a custom format counts only if it
          // stands before cellXfs. It takes precedence over the built-in meaning of its id, and a
          // repeated id keeps the last code.
          if (id && code) custom[*id] = is_date_format(*code);
        } else if (local == "cellXfs" && !s->self_closing) {
          in_xfs = true;
        } else if (local == "xf" && in_xfs) {
          // Only xf elements inside cellXfs are counted; those of cellStyleXfs would shift the
          // positions that cells refer to. A missing or unreadable id becomes 0, so the entry
          // still takes its place.
          const auto id_text = xml::find_xml_attribute(s->rest, "numFmtId");
          const uint64_t id = (id_text ? parse_unsigned(*id_text, UINT32_MAX) : std::nullopt).value_or(0);
          const auto it = custom.find(id);
          wb.style_dates.push_back(it != custom.end() ? it->second : builtin_date_format(id));
          if (wb.style_dates.size() > kMaxStyleEntries) break;
        }
      } else if (const auto* e = std::get_if<XmlEndTag>(&t)) {
        if (xml_local_name(e->name) == "cellXfs") in_xfs = false;
      }
    }
  }

  // Workbook: relationships and the sheet list.
  std::vector<XlsxSheetRef> sheets;
  if (const auto* book = find_part("xl/workbook.xml")) {
    std::unordered_map<std::string, std::string> rels;
    bool have_rels = false;
    if (const auto* rp = find_part("xl/_rels/workbook.xml.rels")) {
      have_rels = true;
      for (const auto& r : ooxml::read_relationships(Bytes(rp->data))) {
        // Targets are written relative to the workbook part, while find_part needs full part
        // names.
        rels[r.id] = ooxml::resolve_part_target("xl/workbook.xml", r.target);
      }
    }
    XmlTokenizer tok{Bytes(book->data)};
    uint64_t n = 0;
    for (;;) {
      const XmlToken t = tok.next();
      if (is_end(t)) break;
      const auto* s = std::get_if<XmlStartTag>(&t);
      if (!s) continue;
      const auto local = xml_local_name(s->name);
      if (local == "sheet") {
        // The position supplies whatever is missing: a third sheet element without a name or a
        // usable relationship becomes "Sheet3" in xl/worksheets/sheet3.xml.
        ++n;
        XlsxSheetRef ref;
        ref.name = xml::find_xml_attribute(s->rest, "name").value_or("Sheet" + std::to_string(n));
        std::optional<std::string> rid;
        for (const auto& a : xml::parse_xml_attributes(s->rest)) {
          // The relationship id is the attribute with a namespace prefix, usually r:id. The prefix
          // itself is free, so only its presence and the local name are tested, which also passes
          // over sheetId.
          if (a.name.find(':') != std::string_view::npos && xml_local_name(a.name) == "id") {
            rid = xml::unescape_xml_text(a.value);
            break;
          }
        }
        ref.part = "xl/worksheets/sheet" + std::to_string(n) + ".xml";
        if (rid && have_rels) {
          if (auto it = rels.find(*rid); it != rels.end()) ref.part = it->second;
        }
        sheets.push_back(std::move(ref));
      } else if (local == "workbookPr") {
        const auto v = xml::find_xml_attribute(s->rest, "date1904");
        wb.date1904 = v && parse_xml_bool(*v);
      }
    }
  } else {
    add_note(out.notes, "salvage.workbook_part_missing_sheet_names_guessed");
  }

  // Worksheet parts the sheet list does not name.
  {
    struct Unlisted {
      std::string part;
      std::optional<uint64_t> number;
    };
    std::vector<Unlisted> unlisted;
    constexpr std::string_view kSheetPrefix = "xl/worksheets/sheet";
    std::unordered_set<std::string_view, SeededTextHash> listed;
    // The set holds views of the part strings in sheets, so it must not be used once the push_back
    // calls below start: growing the vector may move those strings.
    for (const auto& r : sheets) listed.insert(r.part);
    for (const auto& p : parts) {
      if (!p.name.starts_with("xl/worksheets/") || !p.name.ends_with(".xml")) continue;
      if (listed.contains(p.name)) continue;
      std::optional<uint64_t> number;
      // The 4 is the length of ".xml", so at least one character must stand between prefix and
      // suffix: "xl/worksheets/sheet12.xml" leaves "12".
      if (p.name.starts_with(kSheetPrefix) && p.name.size() > kSheetPrefix.size() + 4) {
        number = parse_unsigned(std::string_view(p.name).substr(kSheetPrefix.size(), p.name.size() - kSheetPrefix.size() - 4),
                                UINT32_MAX);
      }
      unlisted.push_back({p.name, number});
    }
    // Part names are unique, so this order has no ties.
    std::sort(unlisted.begin(), unlisted.end(), [](const Unlisted& a, const Unlisted& b) {
      // Numbered parts come first and in numeric order, so sheet2 stands before sheet10; the rest
      // follow by name.
      if (a.number.has_value() != b.number.has_value()) return a.number.has_value();
      if (a.number && *a.number != *b.number) return *a.number < *b.number;
      return a.part < b.part;
    });
    for (const auto& u : unlisted) {
      std::string name;
      if (u.number) {
        name = "Sheet" + std::to_string(*u.number);
      } else {
        name = u.part.substr(u.part.rfind('/') + 1);
        while (name.ends_with(".xml")) name.resize(name.size() - 4);
      }
      sheets.push_back({std::move(name), u.part});
    }
  }

  // Cells. A part is read once: further sheet entries naming it add no sheet of their own.
  uint64_t counter = 0, text_total = 0;
  // Set when a cap or a refused cell ends the salvage: the sheet in hand is still sorted and kept,
  // and no further one is read.
  bool stopped = false;
  std::unordered_set<const zip::ZipPart*> salvaged_parts;
  for (const XlsxSheetRef& ref : sheets) {
    if (stopped) break;
    const auto* part = find_part(ref.part);
    if (!part) {
      ++out.sheets_lost;
      continue;
    }
    if (!salvaged_parts.insert(part).second) continue;
    SalvagedSheet sheet{ref.name, {}, !part->complete};
    // The running position, zero-based, for rows and cells that carry no reference of their own.
    uint32_t row = 0, column = 0;
    bool in_data = false;
    XmlTokenizer tok{Bytes(part->data)};
    for (;;) {
      const XmlToken t = tok.next();
      if (is_end(t)) break;
      VL_TRY_STATUS(poll.tick());
      if (const auto* e = std::get_if<XmlEndTag>(&t)) {
        if (xml_local_name(e->name) == "sheetData") in_data = false;
        continue;
      }
      const auto* s = std::get_if<XmlStartTag>(&t);
      if (!s) continue;
      const auto local = xml_local_name(s->name);
      if (local == "sheetData") {
        in_data = true;
        continue;
      }
      if (!in_data) continue;
      if (local == "row") {
        const auto r_text = xml::find_xml_attribute(s->rest, "r");
        const auto r = r_text ? parse_unsigned(*r_text, UINT32_MAX) : std::nullopt;
        if (r) {
          // Row numbers in the file start at 1. A row without one follows the row before it, but
          // only once the sheet holds a cell, so a first row without a number stays at 0.
          row = *r == 0 ? 0 : static_cast<uint32_t>(*r - 1);
        } else if (!sheet.cells.empty() && row < UINT32_MAX) {
          ++row;
        }
        column = 0;
        continue;
      }
      if (local != "c") continue;
      uint32_t cell_col = column;
      // A readable reference overrides the running position and sets the row as well; otherwise
      // the cell takes the next column.
      if (const auto r_text = xml::find_xml_attribute(s->rest, "r")) {
        if (const auto ref_rc = parse_cell_ref(*r_text)) {
          row = ref_rc->first;
          cell_col = ref_rc->second;
        }
      }
      // This comes before the self-closing test, so an empty cell still uses up its column: after
      // C5, a cell without a reference lands in column 3, which is D. The largest value stays put
      // instead of wrapping to 0.
      column = cell_col == UINT32_MAX ? UINT32_MAX : cell_col + 1;
      if (s->self_closing) continue;
      const std::string type = xml::find_xml_attribute(s->rest, "t").value_or("");
      const auto style_text = xml::find_xml_attribute(s->rest, "s");
      const uint64_t style = (style_text ? parse_unsigned(*style_text, UINT64_MAX) : std::nullopt).value_or(0);
      // pending gathers the text of an open v and becomes value only at its end tag. A number cut
      // off by the end of the input, such as 123 out of 12345, is therefore never taken for a
      // whole one.
      std::optional<std::string> value, inline_text, pending;
      bool closed = false;
      for (;;) {
        const XmlToken ct = tok.next();
        if (is_end(ct)) break;
        if (const auto* cs = std::get_if<XmlStartTag>(&ct)) {
          const auto cl = xml_local_name(cs->name);
          if (cl == "is" && !cs->self_closing) {
            inline_text = read_rich_text(tok, "is");
          } else if (cl == "f") {
            // Formulas are only counted for the note at the end; their text is dropped because
            // pending is not set while it passes.
            ++wb.formulas;
          } else if (cl == "v" && !cs->self_closing) {
            pending = std::string();
          }
        } else if (const auto* ce = std::get_if<XmlEndTag>(&ct)) {
          const auto cl = xml_local_name(ce->name);
          if (cl == "v" && pending) {
            value = std::move(pending);
            // Moving out of an optional leaves it engaged, so without the reset later text in the
            // cell would still be collected.
            pending.reset();
          } else if (cl == "c") {
            closed = true;
            break;
          }
        } else if (const auto* cx = std::get_if<XmlText>(&ct)) {
          if (pending && pending->size() <= kMaxCollectedTextBytes) *pending += xml::unescape_xml_text(cx->text);
        }
      }
      // The input ended inside this cell before anything usable was read. With a finished v the
      // cell is still stored, and the test of closed below then ends the sheet.
      if (!closed && !value && !inline_text) break;
      auto v = cell_value(wb, type, style, value, inline_text, wb.missing_shared);
      // The size must be added before the value is moved into the cell below. The cell that passes
      // the cap is not stored.
      if (v && (text_total += text_bytes(*v)) > kMaxSalvagedTextBytes) {
        add_note(out.notes, "salvage.cell_cap_reached");
        stopped = true;
        break;
      }
      if (v && !accept_salvaged_cell(sheet, counter, SalvagedCell{std::move(*v), row, cell_col}, out.notes)) {
        stopped = true;
        break;
      }
      if (!closed) break;
    }
    // A part can be whole in the zip while its XML breaks off, so either finding marks the sheet
    // as truncated.
    if (!tok.complete()) sheet.truncated = true;
    sort_and_dedupe_cells(sheet);
    if (sheet.truncated) add_note(out.notes, "salvage.sheet_truncated_partial_rows");
    // A sheet without cells stays in the output under its name and is counted as lost too; one
    // whose part is missing is only counted.
    if (sheet.cells.empty()) ++out.sheets_lost;
    out.sheets.push_back(std::move(sheet));
  }

  if (wb.formulas > 0) add_note(out.notes, "salvage.formulas_values_only");
  if (wb.missing_shared > 0) add_note(out.notes, "salvage.shared_strings_missing_cells_blank");
  // Without any xf entry no cell could be recognised as a date, so date cells were stored as plain
  // numbers.
  if (wb.style_dates.empty()) add_note(out.notes, "salvage.styles_missing_dates_as_numbers");
  return out;
}

}  // namespace vl::repair::salvage
