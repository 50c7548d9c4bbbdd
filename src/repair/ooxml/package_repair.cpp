#include "repair/ooxml/package_repair.h"

#include "repair/ooxml/sheet_values.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "formats/xml/tokenizer.h"
#include "formats/xml/wellformed.h"
#include "formats/zip/member_facts.h"
#include "storage/inflate.h"

namespace vl::repair::ooxml {

namespace xml = formats::xml;
namespace zip = formats::zip;
using formats::ooxml::ContentTypes;
using formats::ooxml::ascii_lower;
using formats::ooxml::is_xml_part_name;
using formats::ooxml::kContentTypesPart;
using formats::ooxml::kOfficeRelsNs;
using formats::ooxml::kRootRelsPart;
using formats::ooxml::kSpreadsheetMainNs;
using formats::ooxml::kXmlDeclaration;
using formats::ooxml::main_part_of;
using formats::ooxml::read_content_types;
using formats::ooxml::write_content_types;

namespace {

// The view points into the entry's own name bytes, so it must be copied before the entry is moved,
// replaced or erased.
std::string_view name_of(const zip::ZipWriteEntry& e) {
  return {reinterpret_cast<const char*>(e.name.data()), e.name.size()};
}

zip::Bytes bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

void remove_entries_named(Entries& entries, std::string_view name) {
  std::erase_if(entries, [&](const zip::ZipWriteEntry& e) { return name_of(e) == name; });
}

struct LoadedPart {
  std::optional<std::string> text;  // nothing when the part cannot be read whole
  std::optional<formats::zip::MemberFacts> facts;  // of a deflated part: what its one decode gave
};

// The part's XML, or nothing when it cannot be read whole.
[[nodiscard]] Result<LoadedPart> load_part(const zip::ZipWriteEntry& e, const CancelFlag& cancel,
                                           uint64_t limit = kMaxRepairPartBytes) {
  LoadedPart loaded;
  if (e.method == zip::kMethodDeflated) {
    VL_TRY(auto out,
           storage::inflate_tolerant(e.compressed(), false, limit, true, cancel, e.uncompressed_size));
    // A stream that stopped early or ran into the limit is not an error: the caller sees a part
    // with no text and lists it as unparsable. Only a failure of the inflate call itself is passed
    // up.
    if (!out.finished || out.limit_hit) return loaded;
    loaded.facts.emplace();
    loaded.facts->size = out.data.size();
    loaded.facts->consumed = out.consumed;
    loaded.facts->crc32 = out.crc32;
    loaded.text.emplace(out.data.begin(), out.data.end());
    return loaded;
  }
  // A stored entry yields its bytes as they are and no facts. Any method other than stored or
  // deflated falls through with no text, so the part counts as unreadable.
  if (e.method == 0) {
    const auto data = e.compressed();
    loaded.text.emplace(data.begin(), data.end());
  }
  return loaded;
}

}  // namespace

// See attribute_in: a type attribute is `t=`, a quote, `s`, the same quote.
bool may_name_shared_strings(std::string_view text) {
  // Jumps from one equals sign to the next and looks at its neighbours. `t="s"` matches, while
  // `t="str"` fails because the byte after `s` is not the opening quote. What stands before the
  // `t` is not checked, so `count="s"` matches too; that costs a needless decode of a sheet,
  // whereas a missed cell would keep an index to a string that is gone.
  const char* p = text.data();
  const char* const end = text.data() + text.size();
  while (p < end) {
    const auto* eq = static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(end - p)));
    if (!eq) return false;
    // Four bytes from the equals sign on are needed before eq[3] may be read.
    if (eq > text.data() && eq[-1] == 't' && end - eq >= 4 && (eq[1] == '"' || eq[1] == '\'') && eq[2] == 's' &&
        eq[3] == eq[1]) {
      return true;
    }
    p = eq + 1;
  }
  return false;
}

// The content types, relationship parts, the main part, and a workbook's shared strings and
// styles.
bool always_held(std::string_view name, std::string_view main_part) {
  return name == kContentTypesPart || name.ends_with(".rels") || name == main_part || name == "xl/sharedStrings.xml" ||
         name == "xl/styles.xml";
}

// The callback captures `this`, so the object must stay where it was built. Ids gather in one set
// across runs, and once the cap is passed the remaining runs are no longer searched.
PartFactsStream::PartFactsStream(size_t max_text) : text_(max_text) {
  text_.on_read([this](std::string_view run) {
    if (too_many_refs_) return;
    const auto found = formats::ooxml::collect_relationship_refs(
        formats::Bytes(reinterpret_cast<const uint8_t*>(run.data()), run.size()));
    refs_.insert(found.begin(), found.end());
    // Past the cap, the whole text's collection keeps the first ids in its order, which
    // the runs' sets cannot tell.
    too_many_refs_ = refs_.size() > formats::ooxml::kMaxReferencedIds;
  });
}

void PartFactsStream::feed(std::span<const uint8_t> run) {
  text_.feed(run);
  size_ += run.size();
  if (!names_shared_strings_ && !run.empty()) {
    // Five bytes long, so one that two runs share has at most four on each side.
    uint8_t joined[8];
    // The tail holds up to four bytes from before this run, and up to four of the run's first
    // bytes are put behind it, which fills `joined` at most exactly. If one run ends in `c t=` and
    // the next starts with `"s">`, neither matches alone but the joined `c t="s">` does. The tail
    // may take in the new run only after this test, or the bytes before it would be lost.
    const std::span<const uint8_t> before = tail_.bytes();
    const size_t head = std::min<size_t>(4, run.size());
    std::copy(before.begin(), before.end(), joined);
    std::copy_n(run.begin(), head, joined + before.size());
    names_shared_strings_ =
        may_name_shared_strings(std::string_view(reinterpret_cast<const char*>(joined), before.size() + head)) ||
        may_name_shared_strings(std::string_view(reinterpret_cast<const char*>(run.data()), run.size()));
  }
  tail_.feed(run);
}

void PartFactsStream::remember(formats::Bytes compressed, uint64_t consumed, uint32_t crc32) {
  const formats::zip::XmlMemberVerdict verdict = text_.finish();
  // `verdict.xml` holds an optional error, so a value inside it means the text is not well-formed.
  // Nothing is remembered then, nor when the id set passed its cap, since a partial set would pass
  // for a complete one.
  if (!verdict.text_ok || !verdict.xml || verdict.xml->has_value() || too_many_refs_) return;
  formats::zip::MemberFacts facts;
  facts.size = size_;
  facts.consumed = consumed;
  facts.crc32 = crc32;
  facts.text_ok = true;
  // The collected ids are moved out here, so an object can serve one part only.
  facts.relationship_refs = std::move(refs_);
  facts.names_shared_strings = names_shared_strings_;
  formats::zip::remember_member_facts(compressed, std::move(facts));
}

namespace {

int package_order_key(std::string_view name) {
  if (name == kContentTypesPart) return 0;
  if (name == kRootRelsPart) return 1;
  return 2;
}

// Accepts one leading plus sign and leading zeros, so `+7`, `007` and `7` all give 7. The range
// test runs after each digit: v is at most 4294967295 before the next multiplication, which
// therefore cannot overflow 64 bits.
std::optional<uint32_t> part_number(std::string_view middle) {
  if (!middle.empty() && middle[0] == '+') middle.remove_prefix(1);
  if (middle.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : middle) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xFFFF'FFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// Every cell of a sheet whose shared string is gone becomes an empty cell (its reference and
// style kept). The names of the cells emptied are appended to `lost`.
std::optional<std::string> drop_lost_shared_strings(std::string_view sheet, uint64_t strings,
                                                    std::vector<std::string>& lost) {
  // `copied` marks how far the input has been carried into `out`. Untouched text is appended in
  // one stretch when the next cell is replaced, and the rest at the end. With five strings left,
  // `<c r="B2" s="4" t="s"><v>7</v></c>` becomes `<c r="B2" s="4"/>` and B2 is added to `lost`.
  std::string out;
  size_t copied = 0;
  bool changed = false;
  for (size_t at = sheet.find("<c"); at != std::string_view::npos; at = sheet.find("<c", at + 2)) {
    // The character after `<c` tells a cell from `<col` and `<cols>`.
    if (at + 2 >= sheet.size() || (sheet[at + 2] != ' ' && sheet[at + 2] != '>')) continue;
    const size_t tag_end = sheet.find('>', at);
    if (tag_end == std::string_view::npos) break;
    const std::string_view tag = sheet.substr(at, tag_end - at);
    if (tag.ends_with('/') || attribute_in(tag, "t") != "s") continue;
    const size_t cell_end = sheet.find("</c>", tag_end);
    if (cell_end == std::string_view::npos) break;
    const std::string_view body = sheet.substr(tag_end + 1, cell_end - tag_end - 1);
    const size_t v = body.find("<v>");
    const size_t v_end = v == std::string_view::npos ? v : body.find("</v>", v);
    // For a body of `<v>7</v>`, v is 0 and v_end is 4, which leaves the one character `7`. A
    // missing or unclosed value and one that is not a plain number give no index, and such a cell
    // is emptied like one whose index is out of range.
    const auto index = v_end == std::string_view::npos ? std::nullopt : decimal(body.substr(v + 3, v_end - v - 3));
    // Indexes count from zero, so with three strings left 0 to 2 stay and 3 is lost.
    if (index && *index < strings) continue;
    const auto ref = attribute_in(tag, "r");
    const auto style = attribute_in(tag, "s");
    out.append(sheet.substr(copied, at - copied));
    out += "<c";
    if (ref) out += fmt::format(" r=\"{}\"", *ref);
    if (style) out += fmt::format(" s=\"{}\"", *style);
    out += "/>";
    copied = cell_end + 4;
    changed = true;
    if (ref) lost.emplace_back(*ref);
  }
  // No result means that the sheet needs no rewriting, which lets the caller leave its entry
  // alone.
  if (!changed) return std::nullopt;
  out.append(sheet.substr(copied));
  return out;
}

// The highest style index a sheet's cells, rows and columns name.
uint64_t highest_style_index(std::string_view sheet) {
  uint64_t high = 0;
  // The trailing space keeps `<c ` from matching `<col `. Columns name their format in `style`,
  // cells and rows in `s`.
  for (const std::string_view element : {std::string_view("<c "), std::string_view("<row "), std::string_view("<col ")}) {
    const std::string_view key = element == "<col " ? "style" : "s";
    for (size_t at = sheet.find(element); at != std::string_view::npos; at = sheet.find(element, at + 1)) {
      const size_t end = sheet.find('>', at);
      if (end == std::string_view::npos) break;
      if (const auto v = attribute_in(sheet.substr(at, end - at), key)) high = std::max(high, decimal(*v).value_or(0));
    }
  }
  return high;
}

// The cell formats of a style sheet: whether it has their list, the count the list gives, and
// how many it holds.
struct CellFormats {
  bool listed = false;
  std::optional<uint64_t> declared;
  uint64_t held = 0;
};

CellFormats cell_formats(std::string_view styles) {
  CellFormats out;
  const size_t open = styles.find("<cellXfs");
  const size_t tag_end = open == std::string_view::npos ? open : styles.find('>', open);
  if (tag_end == std::string_view::npos) return out;
  out.listed = true;
  if (const auto count = attribute_in(styles.substr(open, tag_end - open), "count")) out.declared = decimal(*count);
  const size_t close = styles.find("</cellXfs>", tag_end);
  const std::string_view list =
      styles.substr(tag_end, close == std::string_view::npos ? std::string_view::npos : close - tag_end);
  for (size_t at = list.find("<xf"); at != std::string_view::npos; at = list.find("<xf", at + 3)) {
    const char next = at + 3 < list.size() ? list[at + 3] : '>';
    out.held += next == ' ' || next == '/' || next == '>' || next == '\t' || next == '\n' || next == '\r';
  }
  return out;
}

// A style sheet that any reader opens: one font, fill, border and cell style, and as many plain
// cell formats as the sheets' cells name.
std::string minimal_styles(uint64_t formats) {
  std::string text(kXmlDeclaration);
  text += "\n<styleSheet xmlns=\"";
  text += kSpreadsheetMainNs;
  text += "\"><fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
          "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill patternType=\"gray125\"/></fill></fills>"
          "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
          "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>";
  // Cells refer to these formats by position, so `formats` must be one more than the highest index
  // in use. Each entry is the same and points at item 0 of the tables written above.
  text += fmt::format("<cellXfs count=\"{}\">", formats);
  for (uint64_t i = 0; i < formats; ++i) text += "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>";
  text += "</cellXfs><cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles></styleSheet>";
  return text;
}

}  // namespace

// A workbook whose shared strings or styles are damaged still opens: cells whose string is
// gone are emptied (and named), and a style sheet that was cut or lost is replaced by a plain one.
Status mend_spreadsheet_parts(PackageRepairState& state, Actions& actions, const CancelFlag& cancel) {
  constexpr std::string_view kStrings = "xl/sharedStrings.xml";
  constexpr std::string_view kStyles = "xl/styles.xml";
  constexpr size_t kNamedCells = 20;
  std::vector<std::string> sheets;
  for (const auto& [name, part] : state.parsed_parts) {
    if (is_worksheet_part(name)) sheets.push_back(name);
  }
  std::vector<std::string> unmended_sheets;
  for (const auto& name : state.oversized_parts) {
    if (is_worksheet_part(name)) unmended_sheets.push_back(name);
  }
  if (sheets.empty() && unmended_sheets.empty()) return {};

  // Strings: those the (perhaps closed) part still holds; none when it is gone.
  const std::string* strings = state.parsed(kStrings);
  const bool strings_mended = state.replacement_parts.contains(std::string(kStrings));
  uint64_t surviving = 0;
  if (strings) {
    for (size_t at = strings->find("<si"); at != std::string::npos; at = strings->find("<si", at + 3)) {
      if (at + 3 < strings->size() && (strings->at(at + 3) == '>' || strings->at(at + 3) == ' ')) ++surviving;
    }
  }
  // A table cut and closed before this step (decoded under a failed checksum) holds fewer
  // strings than its count: the cells naming those past its end lost them too.
  std::optional<uint64_t> declared;
  if (strings) {
    const size_t open = strings->find("<sst");
    const size_t tag_end = open == std::string::npos ? open : strings->find('>', open);
    if (tag_end != std::string::npos) {
      if (const auto count = attribute_in(std::string_view(*strings).substr(open, tag_end - open), "uniqueCount")) {
        declared = decimal(*count);
      }
    }
  }
  const bool strings_cut = declared && surviving < *declared;
  if (!strings || strings_mended || strings_cut) {
    std::vector<std::string> lost;
    for (const auto& name : sheets) {
      // A sheet with no cell typed as a shared string has nothing to empty.
      if (!state.parsed_parts.at(name).may_name_shared_strings) continue;
      VL_TRY(auto sheet, state.text_of(name, cancel));
      auto fixed = drop_lost_shared_strings(*sheet, surviving, lost);
      if (!fixed) continue;
      state.replacement_parts[name] = *fixed;
      state.set_parsed(name, std::move(*fixed));
      state.content_altered = true;
    }
    // A sheet too large to decode here keeps its cells as they were: those that named a lost
    // string still do, and the copy must not pass for whole. A workbook that never had a string
    // table (its cells hold their text inline) lost none: its relationships and content types,
    // as they came, name none (a part missing or made anew here says nothing either way).
    const auto names_string_table = [&](std::string_view part) {
      const std::string* text = state.parsed(part);
      return !text || state.replacement_parts.contains(std::string(part)) || text->find("sharedStrings") != std::string::npos;
    };
    const bool never_had_strings =
        !strings && !names_string_table("xl/_rels/workbook.xml.rels") && !names_string_table("[Content_Types].xml");
    for (const auto& name : unmended_sheets) {
      if (never_had_strings) break;
      actions.push_back(fmt::format("ooxml.shared_strings_lost:cells of {} not emptied: the sheet is too large to mend", name));
    }
    if (!lost.empty()) {
      std::string named;
      for (size_t i = 0; i < lost.size() && i < kNamedCells; ++i) named += (i == 0 ? "" : " ") + lost[i];
      if (lost.size() > kNamedCells) named += " ...";
      actions.push_back(fmt::format("ooxml.shared_strings_lost:{} cell(s) emptied: {}", lost.size(), named));
    }
  }

  // Styles: a part that was cut (closed) or could not be read is replaced, and so is one that
  // lacks a cell format the sheets name (it was cut and closed before this step, or lost with
  // its entry): readers refuse a cell whose format is not there.
  const std::string* styles = state.parsed(kStyles);
  const bool styles_broken = state.replacement_parts.contains(std::string(kStyles)) || state.unparsable_parts.contains(kStyles);
  // Formats may be lost where the style sheet or its list is gone, or the list holds fewer than
  // its count: only then are the sheets read for the formats they name.
  const CellFormats formats = styles ? cell_formats(*styles) : CellFormats{};
  const bool may_be_lost = !styles || !formats.listed || (formats.declared && formats.held < *formats.declared);
  if (!styles_broken && !may_be_lost) return {};
  uint64_t high = 0;
  for (const auto& name : sheets) {
    VL_TRY(auto sheet, state.text_of(name, cancel));
    high = std::max(high, highest_style_index(*sheet));
  }
  if (!styles_broken && (high == 0 || (styles && high < formats.held))) return {};
  std::string text = minimal_styles(high + 1);
  actions.push_back(fmt::format("ooxml.styles_replaced:{} plain cell format(s)", high + 1));
  state.replacement_parts[std::string(kStyles)] = text;
  state.set_parsed(std::string(kStyles), std::move(text));
  state.unparsable_parts.erase(std::string(kStyles));
  state.part_names.insert(std::string(kStyles));
  state.content_altered = true;
  return {};
}

Status PackageRepairState::poll(const CancelFlag& cancel) {
  ++poll_counter;
  // Cancellation is looked at on every 256th call, to keep polling cheap in loops over many
  // entries.
  if ((poll_counter & 0xFF) == 0) return check_cancelled(cancel);
  return {};
}

const std::string* PackageRepairState::parsed(std::string_view name) const {
  auto it = parsed_parts.find(name);
  // The pointer leads into the state's own map and is good only until that part is replaced or
  // erased. Null does not mean that the part is missing: it may be parsed but not held, in which
  // case text_of must be used.
  return it == parsed_parts.end() || !it->second.text ? nullptr : &*it->second.text;
}

Result<std::optional<std::string>> PackageRepairState::text_of(std::string_view name, const CancelFlag& cancel) const {
  auto it = parsed_parts.find(name);
  if (it == parsed_parts.end()) return std::optional<std::string>();
  const ParsedPart& part = it->second;
  if (part.text) return std::optional<std::string>(*part.text);
  zip::ZipWriteEntry e;
  e.borrowed = part.compressed;
  e.compressed_size = part.compressed.size();
  e.method = part.method;
  e.uncompressed_size = part.uncompressed_size;
  // The limit is raised to the declared size because a part accepted on remembered facts may be
  // larger than the load pass would decode.
  VL_TRY(auto loaded, load_part(e, cancel, std::max(kMaxRepairPartBytes, part.uncompressed_size)));
  // The same bytes decoded the same way: whole, as when they were first read.
  if (!loaded.text) return fail(ErrorKind::Internal, "ooxml.part_reload_failed:" + std::string(name));
  return std::move(loaded.text);
}

std::set<std::string> PackageRepairState::relationship_refs(std::string_view name) const {
  auto it = parsed_parts.find(name);
  if (it == parsed_parts.end()) return {};
  // For a held part the ids are worked out from its present text, since set_parsed clears the
  // stored ones. Those stored serve only while no text is held.
  if (it->second.text) return formats::ooxml::collect_relationship_refs(bytes_of(*it->second.text));
  return it->second.relationship_refs;
}

void PackageRepairState::set_parsed(const std::string& name, std::string text) {
  ParsedPart& part = parsed_parts[name];
  // Resetting the whole record also drops the old compressed bytes and ids, so nothing of the
  // former text can be read back.
  part = ParsedPart{};
  part.text = std::move(text);
}

std::vector<std::pair<uint32_t, std::string>> numbered_parts(const std::set<std::string, std::less<>>& part_names,
                                                             std::string_view prefix) {
  std::vector<std::pair<uint32_t, std::string>> out;
  // Names in the set are sorted as text, so those sharing the prefix stand together and the walk
  // can stop at the first that does not.
  for (auto it = part_names.lower_bound(prefix); it != part_names.end() && it->starts_with(prefix); ++it) {
    const std::string_view name = *it;
    if (!name.ends_with(".xml") || name.size() <= prefix.size() + 4) continue;
    // For `xl/worksheets/sheet12.xml` and a prefix of 19 characters, 25 - 19 - 4 leaves the two
    // characters `12`. A name such as `sheet2_old.xml` has no plain number there and is left out.
    // Sorting by number then puts 2 before 10, which the set's text order does not.
    if (auto n = part_number(name.substr(prefix.size(), name.size() - prefix.size() - 4))) out.emplace_back(*n, *it);
  }
  std::sort(out.begin(), out.end());  // by number, equal numbers by name
  return out;
}

Result<void> write_replacement_parts(Entries& entries, const std::map<std::string, std::string>& replacements,
                                     uint16_t dos_time, uint16_t dos_date) {
  std::map<std::string, size_t, std::less<>> first;  // name -> its first entry
  // emplace keeps the first index when a name occurs twice, so that entry takes the replacement.
  // Indexes are stored rather than pointers because the loop below may append and make the vector
  // reallocate.
  for (size_t i = 0; i < entries.size(); ++i) first.emplace(std::string(name_of(entries[i])), i);
  for (const auto& [name, text] : replacements) {
    VL_TRY(auto prepared, zip::deflate_zip_entry(bytes_of(name), bytes_of(text), dos_time, dos_date));
    prepared.flags = zip::kFlagUtf8;
    auto it = first.find(name);
    if (it == first.end()) {
      entries.push_back(std::move(prepared));
      continue;
    }
    zip::ZipWriteEntry& e = entries[it->second];
    // A replaced part keeps the time and date of its old entry; an added one takes those passed
    // in.
    const uint16_t t = e.time, d = e.date;
    e = std::move(prepared);
    e.time = t;
    e.date = d;
  }
  return {};
}

void synthesize_workbook(PackageRepairState& state, Entries& entries, Actions& actions) {
  constexpr std::string_view kWorkbook = "xl/workbook.xml";
  if (state.is_parsed(kWorkbook)) return;
  // Sheets are found by part name alone, so part_names must already be filled from the entries
  // that survived.
  const auto sheets = numbered_parts(state.part_names, "xl/worksheets/sheet");
  if (sheets.empty()) return;
  std::string text(kXmlDeclaration);
  text += "\n<workbook xmlns=\"";
  text += kSpreadsheetMainNs;
  text += "\" xmlns:r=\"";
  text += kOfficeRelsNs;
  text += "\"><sheets>";
  // The name shown comes from the file's number, the ids from the position. With sheet1.xml and
  // sheet3.xml left, the second is named `Sheet3` but gets sheetId 2 and `rIdVL2`. The ids are
  // reserved so that the relationship pass can link them to the right parts.
  for (size_t i = 0; i < sheets.size(); ++i) {
    const std::string id = fmt::format("rIdVL{}", i + 1);
    text += fmt::format("<sheet name=\"{}\" sheetId=\"{}\" r:id=\"{}\"/>",
                        xml::escape_xml_text(fmt::format("Sheet{}", sheets[i].first)), i + 1, xml::escape_xml_text(id));
    state.reserved_ids.insert(id);
  }
  text += "</sheets></workbook>";
  actions.push_back(fmt::format("ooxml.workbook_synthesized:{} sheet(s)", sheets.size()));
  state.replacement_parts[std::string(kWorkbook)] = text;
  state.set_parsed(std::string(kWorkbook), std::move(text));
  state.part_names.insert(std::string(kWorkbook));
  constexpr std::string_view kWorkbookRels = "xl/_rels/workbook.xml.rels";
  // The old relationship part belonged to the lost workbook and its ids need not match the new
  // ones, so it is taken out of the parsed parts, the names and the entries alike.
  if (auto it = state.parsed_parts.find(kWorkbookRels); it != state.parsed_parts.end()) state.parsed_parts.erase(it);
  if (auto it = state.part_names.find(kWorkbookRels); it != state.part_names.end()) state.part_names.erase(it);
  remove_entries_named(entries, kWorkbookRels);
  state.content_altered = true;
}

void repair_content_types(PackageRepairState& state, std::string_view main_part, Actions& actions) {
  std::vector<std::string> parts;
  for (const auto& n : state.part_names) {
    if (n != kContentTypesPart) parts.push_back(n);
  }
  if (const std::string* existing = state.parsed(kContentTypesPart)) {
    const ContentTypes ct = read_content_types(bytes_of(*existing));
    const std::set<std::string_view, std::less<>> overrides(ct.overrides.begin(), ct.overrides.end());
    // The existing part stays only if it covers the package exactly enough: it has an override for
    // the main part, no override names an absent part, and each other part has an override or a
    // default for its extension.
    bool stays = !overrides.empty() && overrides.contains(main_part);
    for (const auto& o : ct.overrides) stays = stays && state.part_names.contains(o);
    for (const auto& p : parts) {
      if (!stays) break;
      if (overrides.contains(p)) continue;
      const size_t dot = p.rfind('.');
      // `_rels/.rels` is looked up as `rels`, and `image1.PNG` as `png`. A name without a dot can
      // be covered by an override alone.
      stays = dot != std::string::npos && ct.defaults.contains(ascii_lower(std::string_view(p).substr(dot + 1)));
    }
    if (stays) return;
  }
  // An unreadable content types entry has already been erased and is no longer in part_names, so
  // the unparsable list is asked as well. It decides only which action is reported.
  // content_altered is left alone, since this part holds no document content.
  const bool had = state.part_names.contains(kContentTypesPart) || state.unparsable_parts.contains(kContentTypesPart);
  actions.emplace_back(had ? "ooxml.content_types_rebuilt" : "ooxml.content_types_synthesized");
  state.replacement_parts[std::string(kContentTypesPart)] = write_content_types(parts);
  state.part_names.insert(std::string(kContentTypesPart));
}

Result<bool> repair_ooxml_package(Entries& entries, FileKind kind, Actions& actions, const CancelFlag& cancel) {
  const auto main = main_part_of(kind);
  if (!main) return false;
  PackageRepairState state;
  // Parts that are added take the first entry's time and date; with an empty list the state's
  // defaults stand.
  if (!entries.empty()) {
    state.dos_time = entries.front().time;
    state.dos_date = entries.front().date;
  }
  // 1. Load the XML parts; close the cut ones.
  for (const zip::ZipWriteEntry& e : entries) {
    VL_TRY_STATUS(state.poll(cancel));
    const std::string name(name_of(e));
    if (!is_xml_part_name(name)) continue;
    const bool oversized = e.uncompressed_size > kMaxRepairPartBytes;
    if (e.method == zip::kMethodDeflated && !e.borrowed.empty() && e.uncompressed_size >= kHeldPartBytes &&
        !always_held(name, main->name)) {
      // Decoded whole to its declared size by the inspection, and well-formed: this decode
      // would end the same way, and the part would not be held. A part above the size this
      // step decodes is judged so too, rather than passed over unread.
      const auto* facts = formats::zip::find_member_facts(e.compressed());
      if (facts && facts->size == e.uncompressed_size && !facts->xml_error && facts->relationship_refs &&
          facts->names_shared_strings) {
        ParsedPart& part = state.parsed_parts[name];
        part.compressed = e.borrowed;
        part.method = e.method;
        part.uncompressed_size = e.uncompressed_size;
        part.relationship_refs = *facts->relationship_refs;
        part.may_name_shared_strings = *facts->names_shared_strings;
        continue;
      }
    }
    if (oversized) {
      state.oversized_parts.insert(name);
      continue;
    }
    VL_TRY(auto loaded, load_part(e, cancel));
    if (!loaded.text) {
      state.unparsable_parts.insert(name);
      continue;
    }
    std::string& text = *loaded.text;
    auto error = xml::check_xml_wellformed(bytes_of(text));
    std::optional<std::set<std::string>> refs;
    // Facts are moved away when remembered, so the ids are also kept in `refs` for use further
    // down.
    if (loaded.facts && e.compressed().size() >= formats::zip::kMemberFactsMinBytes) {
      // The checks of the copy written find the same bytes: they take this decode's verdicts.
      loaded.facts->text_ok = formats::zip::member_text_ok(bytes_of(text));
      loaded.facts->xml_error = error;
      refs = formats::ooxml::collect_relationship_refs(bytes_of(text));
      loaded.facts->relationship_refs = refs;
      formats::zip::remember_member_facts(e.compressed(), std::move(*loaded.facts));
    }
    if (!error) {
      ParsedPart& part = state.parsed_parts[name];
      // Only a large deflated part with borrowed bytes can be let go, because those bytes are what
      // text_of decodes again. Small parts, those the later passes read through `parsed`, and any
      // whose bytes are not borrowed keep their text.
      if (text.size() < kHeldPartBytes || always_held(name, main->name) || e.method != zip::kMethodDeflated ||
          e.borrowed.empty()) {
        part.text = std::move(text);
        continue;
      }
      part.compressed = e.borrowed;
      part.method = e.method;
      part.uncompressed_size = e.uncompressed_size;
      part.relationship_refs = refs ? std::move(*refs) : formats::ooxml::collect_relationship_refs(bytes_of(text));
      part.may_name_shared_strings = may_name_shared_strings(text);
      continue;
    }
    auto closed = xml::close_truncated_xml(bytes_of(text));
    if (!closed) {
      state.unparsable_parts.insert(name);
      continue;
    }
    actions.push_back("ooxml.xml_part_closed:" + name);
    actions.push_back(fmt::format("xml_tags_closed:{}", closed->closed));
    std::string fixed(closed->bytes.begin(), closed->bytes.end());
    // Being listed here also tells the spreadsheet pass that the part was cut.
    state.replacement_parts[name] = fixed;
    state.set_parsed(name, std::move(fixed));
    state.content_altered = true;
  }
  // This must come before the unreadable parts are dropped, as it can replace a broken style sheet
  // and take it off that list.
  if (kind == FileKind::Xlsx) VL_TRY_STATUS(mend_spreadsheet_parts(state, actions, cancel));
  // 2. and 3. Drop what could not be read.
  for (const auto& name : state.unparsable_parts) {
    // Content types and relationship parts are not reported as lost content, because later passes
    // deal with them. Their unreadable entries are still erased below.
    if (name == kContentTypesPart || (name.size() >= 5 && name.ends_with(".rels"))) continue;
    actions.push_back("ooxml.dropped_unparsable_part:" + name);
    state.content_altered = true;
  }
  std::erase_if(entries, [&](const zip::ZipWriteEntry& e) { return state.unparsable_parts.contains(name_of(e)); });
  for (const auto& e : entries) state.part_names.insert(std::string(name_of(e)));
  if (kind == FileKind::Xlsx) synthesize_workbook(state, entries, actions);
  // With no main part there is nothing to relate the other parts to, so the relationship and
  // content types passes are skipped. What was closed so far is still written, and the entries
  // keep their order.
  if (!state.part_names.contains(main->name)) {
    actions.push_back("ooxml.main_part_missing:" + std::string(main->name));
    VL_TRY_STATUS(write_replacement_parts(entries, state.replacement_parts, state.dos_time, state.dos_date));
    return true;
  }
  VL_TRY_STATUS(repair_relationship_parts(state, entries, kind, main->name, actions, cancel));
  if (!state.dropped_entries.empty()) {
    std::erase_if(entries, [&](const zip::ZipWriteEntry& e) { return state.dropped_entries.contains(name_of(e)); });
  }
  // Runs after the relationship pass so that it judges part_names as that pass left them, and
  // before the write because its result is one more replacement.
  repair_content_types(state, main->name, actions);
  VL_TRY_STATUS(write_replacement_parts(entries, state.replacement_parts, state.dos_time, state.dos_date));
  // A stable order by key, the list position breaking ties (std::stable_sort's buffer is
  // deprecated under clang).
  std::vector<std::pair<int, size_t>> order;
  order.reserve(entries.size());
  // For a document part, the root relationships and the content types in that order, the pairs are
  // (2,0), (1,1) and (0,2), and sorting reverses them. Parts with key 2 keep their order among
  // themselves because their indexes rise.
  for (size_t i = 0; i < entries.size(); ++i) order.emplace_back(package_order_key(name_of(entries[i])), i);
  std::sort(order.begin(), order.end());
  Entries sorted;
  sorted.reserve(entries.size());
  // Each index occurs once in `order`, so no entry is moved from twice.
  for (const auto& [key, i] : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
  return state.content_altered;
}

}  // namespace vl::repair::ooxml
