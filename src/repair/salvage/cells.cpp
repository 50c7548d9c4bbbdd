/*
 * Gathers salvaged spreadsheet cells under fixed limits and turns raw cell text, serials and
 * format codes into values. The two accept functions append cells in reading order and share the
 * caller's counter and note list, so the cell cap holds across every sheet given the same counter.
 * Sorting and deduplication are a separate step over a filled sheet and do not lower that counter.
 * The remaining helpers keep no state and report bad input through an empty optional, a default
 * value or a count of misses.
 */
#include "repair/salvage/cells.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

namespace vl::repair::salvage {

void add_note(Notes& notes, std::string_view code) {
  // The whole string is compared, so a condition met by thousands of cells still leaves one note.
  if (!has_note(notes, code)) notes.emplace_back(code);
}

bool has_note(const Notes& notes, std::string_view code) {
  return std::find(notes.begin(), notes.end(), code) != notes.end();
}

bool accept_salvaged_cell(SalvagedSheet& sheet, uint64_t& counter, SalvagedCell cell, Notes& notes) {
  // Tested before the cap: a cell outside the grid costs nothing from the counter, and true lets
  // the reader go on to later cells.
  if (cell.row >= kMaxSalvageRows || cell.column >= kMaxSalvageColumns) {
    add_note(notes, "salvage.cell_outside_excel_limits_skipped");
    return true;
  }
  if (counter >= kMaxSalvageCells) {
    add_note(notes, "salvage.cell_cap_reached");
    return false;
  }
  ++counter;
  sheet.cells.push_back(std::move(cell));
  return true;
}

bool accept_nonblank_cell(uint64_t& counter, Notes& notes, uint32_t row, uint32_t column, CellValue value,
                          SalvagedSheet& sheet) {
  // Empty text is dropped without using up the cap. This includes the empty value
  // lookup_shared_string gives for a missing index.
  if (const auto* t = std::get_if<TextValue>(&value); t && t->text.empty()) return true;
  return accept_salvaged_cell(sheet, counter, SalvagedCell{std::move(value), row, column}, notes);
}

// Works on unsorted cells and counts rows that hold a cell, not the span: rows 3, 0, 3 give 2.
uint64_t count_distinct_rows(const SalvagedSheet& sheet) {
  std::vector<uint32_t> rows;
  rows.reserve(sheet.cells.size());
  for (const auto& c : sheet.cells) rows.push_back(c.row);
  std::sort(rows.begin(), rows.end());
  return static_cast<uint64_t>(std::unique(rows.begin(), rows.end()) - rows.begin());
}

void sort_and_dedupe_cells(SalvagedSheet& sheet) {
  auto& cells = sheet.cells;
  // Sorted by position, then by reading order, so the first cell read at a position stays.
  std::vector<size_t> order(cells.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (cells[a].row != cells[b].row) return cells[a].row < cells[b].row;
    if (cells[a].column != cells[b].column) return cells[a].column < cells[b].column;
    return a < b;
  });
  std::vector<SalvagedCell> sorted;
  sorted.reserve(cells.size());
  for (size_t i : order) {
    // Equal positions are adjacent after the sort, so comparing with the last kept cell is enough.
    // That cell is read from sorted because its source has been moved from.
    if (!sorted.empty() && sorted.back().row == cells[i].row && sorted.back().column == cells[i].column) continue;
    sorted.push_back(std::move(cells[i]));
  }
  cells = std::move(sorted);
}

std::optional<std::string> format_excel_date(double serial, bool date1904) {
  // Refused before the integer cast, which is undefined for NaN, infinities and values out of
  // range.
  if (!std::isfinite(serial) || serial < 0 || serial >= kMaxDateSerial) return std::nullopt;
  auto days = static_cast<int64_t>(std::floor(serial));
  auto seconds = static_cast<int64_t>(std::round((serial - static_cast<double>(days)) * 86'400.0));
  // Rounding can reach a full day: 1.999999 gives 86400 seconds, which becomes day 2 at midnight
  // instead of hour 24.
  if (seconds >= 86'400) {
    days += 1;
    seconds -= 86'400;
  }
  int64_t day_number = 0;
  if (date1904) {
    day_number = days - 24'107;
  } else if (days == 60) {
    return std::string("1900-02-29");
  } else {
    day_number = days > 60 ? days - 25'569 : days - 25'568;
  }
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day_number}}};
  std::string out = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                                static_cast<unsigned>(ymd.day()));
  // A whole serial yields the date alone, while 1.5 yields 1900-01-01T12:00:00.
  if (seconds != 0) out += fmt::format("T{:02}:{:02}:{:02}", seconds / 3'600, (seconds / 60) % 60, seconds % 60);
  return out;
}

bool is_date_format(std::string_view code) {
  std::string cleaned;
  bool quoted = false;
  for (size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (quoted) continue;
    // The character after each of these is a literal, padding or fill character, so a d there must
    // not count as a day.
    if (c == '\\' || c == '*' || c == '_') {
      ++i;
      continue;
    }
    if (c == '[') {
      const size_t close = code.find(']', i + 1);
      const size_t stop = close == std::string_view::npos ? code.size() : close;
      std::string section;
      for (size_t j = i + 1; j < stop; ++j) {
        char s = code[j];
        section += (s >= 'A' && s <= 'Z') ? static_cast<char>(s - 'A' + 'a') : s;
      }
      // Elapsed-time brackets such as [mm] become an h, which marks a date below. Others are
      // dropped, or the d in [Red]0.00 would look like a day.
      if (!section.empty() && section.find_first_not_of("hms") == std::string::npos) cleaned += 'h';
      i = stop;
      continue;
    }
    cleaned += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string first = cleaned.substr(0, cleaned.find(';'));
  if (first == "general") return false;
  if (first.find_first_of("dhsy") != std::string::npos) return true;
  // An m alone is ambiguous: mmm is taken as a month, but beside a digit placeholder, as in 0m,
  // the code is numeric.
  if (first.find('m') != std::string::npos) {
    if (first.find('0') != std::string::npos) return false;
    return first.find('#') == std::string::npos;
  }
  return false;
}

CellValue lookup_shared_string(const std::vector<std::string>& strings, uint64_t index, uint64_t& missing) {
  if (index >= strings.size()) {
    ++missing;
    return TextValue{};
  }
  return TextValue{strings[index]};
}

namespace {
bool true_text(std::string_view t) {
  if (t == "1") return true;
  if (t.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    char c = t[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "true"[i]) return false;
  }
  return true;
}
}  // namespace

CellValue parse_cell_bool(std::string_view text) {
  const size_t b = text.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return BoolValue{false};
  const size_t e = text.find_last_not_of(" \t\r\n\f\v");
  return BoolValue{true_text(text.substr(b, e - b + 1))};
}

bool parse_xml_bool(std::string_view text) { return true_text(text); }

bool is_docx_document_part(std::string_view name) { return name == "word/document.xml"; }

bool is_xlsx_package_part(std::string_view name) {
  return name.size() >= 4 && name.starts_with("xl/") && (name.ends_with(".xml") || name.ends_with(".rels"));
}

std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests the limit before multiplying, so v cannot wrap. With max 255 and v 25, digit 5 passes
    // (250 / 10 = 25) and 6 fails (249 / 10 = 24). The unsigned subtraction needs max to be at
    // least 9.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

uint64_t count_scalars(std::string_view text) {
  uint64_t n = 0;
  for (char c : text) n += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace vl::repair::salvage
