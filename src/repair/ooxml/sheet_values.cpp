/*
 * Checks a worksheet's raw text without building an XML tree, finding tags by text search and
 * reading attributes out of them as views. The scan walks the rows first and then the cells ahead
 * of the first bad row, so the offset it gives is the earliest failure of either kind. The small
 * predicates each judge one attribute or value, and an absent attribute passes. Nothing is copied,
 * so the views live only as long as the caller's text.
 */
#include "repair/ooxml/sheet_values.h"

#include <charconv>

namespace vl::repair::ooxml {
namespace {

// Checks form only and computes no value, so ten digits cannot overflow here. Empty text fails,
// which cell_reference relies on.
bool digits(std::string_view v) {
  if (v.empty() || v.size() > 10) return false;
  for (const char c : v) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A cell reference: one to three capital letters, then a row number.
bool cell_reference(std::string_view v) {
  size_t letters = 0;
  while (letters < v.size() && v[letters] >= 'A' && v[letters] <= 'Z') ++letters;
  // The digits test comes before v[letters] is read, since it proves a character is there. "AB12"
  // passes; "ABCD1", "AB" and "A01" fail.
  return letters >= 1 && letters <= 3 && digits(v.substr(letters)) && v[letters] != '0';
}

bool cell_type(std::string_view v) {
  for (const std::string_view t : {"b", "d", "e", "inlineStr", "n", "s", "str"}) {
    if (v == t) return true;
  }
  return false;
}

bool number(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\n' || v.front() == '\r' || v.front() == '\t'))
    v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\n' || v.back() == '\r' || v.back() == '\t'))
    v.remove_suffix(1);
  if (v.empty()) return false;
  double d = 0;
  const auto r = std::from_chars(v.data(), v.data() + v.size(), d);
  // The parse must use up the whole text: "12x" stops at the x and fails, and "1e999" fails as out
  // of range.
  return r.ec == std::errc{} && r.ptr == v.data() + v.size();
}

// The start of the next element named `name` (not a longer name) from `from`.
size_t next_element(std::string_view text, std::string_view open, size_t from) {
  for (size_t at = text.find(open, from); at != std::string_view::npos; at = text.find(open, at + 1)) {
    const size_t after = at + open.size();
    if (after >= text.size()) return std::string_view::npos;
    const char c = text[after];
    // Without this test "<c" would also match "<cols" or "<col".
    if (c == ' ' || c == '>' || c == '/' || c == '\t' || c == '\n' || c == '\r') return at;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::string_view> attribute_in(std::string_view tag, std::string_view name) {
  for (size_t at = tag.find(name); at != std::string_view::npos; at = tag.find(name, at + 1)) {
    // White space must come before the name: in `<row r="5"` the r of "row" follows '<' and is
    // passed over.
    if (at == 0 || (tag[at - 1] != ' ' && tag[at - 1] != '\t' && tag[at - 1] != '\n' && tag[at - 1] != '\r')) continue;
    size_t i = at + name.size();
    while (i < tag.size() && tag[i] == ' ') ++i;
    if (i >= tag.size() || tag[i] != '=') continue;
    ++i;
    while (i < tag.size() && tag[i] == ' ') ++i;
    if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) continue;
    // The value ends at the same kind of quote that opened it, so the other kind may stand inside.
    const size_t close = tag.find(tag[i], i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return tag.substr(i + 1, close - i - 1);
  }
  return std::nullopt;
}

std::optional<uint64_t> decimal(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.remove_suffix(1);
  // Nine digits reach at most 999999999, so the sum below cannot overflow.
  if (text.empty() || text.size() > 9) return std::nullopt;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

bool is_worksheet_part(std::string_view name) {
  // 14 is the length of "xl/worksheets/"; a further slash means a subfolder, which is not
  // accepted.
  return name.starts_with("xl/worksheets/") && name.ends_with(".xml") && name.find('/', 14) == std::string_view::npos;
}

std::optional<size_t> first_unreadable_cell(std::string_view sheet) {
  std::optional<size_t> first;
  for (size_t at = next_element(sheet, "<row", 0); at != std::string_view::npos;
       at = next_element(sheet, "<row", at + 4)) {
    const size_t end = sheet.find('>', at);
    if (end == std::string_view::npos) break;
    const std::string_view tag = sheet.substr(at, end - at);
    const auto r = attribute_in(tag, "r");
    const auto s = attribute_in(tag, "s");
    if ((r && !digits(*r)) || (s && !digits(*s))) {
      first = at;
      break;
    }
  }
  // With a bad row at 500, only cells before 500 are examined, and a bad one at 300 is returned
  // instead. With no bad row the bound is npos, which also ends the loop when no cell is left.
  const size_t cells_end = first.value_or(std::string_view::npos);
  for (size_t at = next_element(sheet, "<c", 0); at < cells_end; at = next_element(sheet, "<c", at + 2)) {
    const size_t end = sheet.find('>', at);
    if (end == std::string_view::npos) break;
    const std::string_view tag = sheet.substr(at, end - at);
    const auto r = attribute_in(tag, "r");
    const auto s = attribute_in(tag, "s");
    const auto t = attribute_in(tag, "t");
    if ((r && !cell_reference(*r)) || (s && !digits(*s)) || (t && !cell_type(*t))) return at;
    // The tag text stops before its '>', so a self-closing cell ends in '/' and has no value to
    // check.
    if (tag.ends_with('/')) continue;
    // The value of a number, shared-string or boolean cell.
    // Looked for inside the cell only: a sheet of cells without values is read once.
    const size_t close = sheet.find("</c>", end);
    const std::string_view body =
        sheet.substr(end, close == std::string_view::npos ? std::string_view::npos : close - end);
    const size_t v = body.find("<v>");
    if (v == std::string_view::npos) continue;
    const size_t v_end = body.find("</v>", v);
    if (v_end == std::string_view::npos) continue;
    const std::string_view value = body.substr(v + 3, v_end - v - 3);
    // A cell without a type is a number. An empty <v></v> therefore fails here, while a cell with
    // no <v> has already passed.
    const std::string_view type = t.value_or("n");
    if ((type == "n" && !number(value)) || (type == "s" && !digits(value)) ||
        (type == "b" && value != "0" && value != "1"))
      return at;
  }
  return first;
}

}  // namespace vl::repair::ooxml
