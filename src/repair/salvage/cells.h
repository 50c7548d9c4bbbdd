// The records the salvage readers and writers hand each other, and the small helpers they
// share: the cell sink with its limits, the note list, spreadsheet dates, date-format codes,
// shared-string lookup, boolean parsing and the package-part filters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vl::repair::salvage {

inline constexpr uint32_t kMaxSalvageRows = 1'048'576;
inline constexpr uint32_t kMaxSalvageColumns = 16'384;
inline constexpr uint64_t kMaxSalvageCells = 2'000'000;
// Serial of 10000-01-01 in the 1900 date system.
inline constexpr double kMaxDateSerial = 2'958'466.0;
// Days between the 1900 and the 1904 date systems.
inline constexpr double kDate1904Offset = 1'462.0;

struct TextValue { std::string text; };
struct NumberValue { double value = 0; };
struct DateValue {
  std::string text;
  double serial = 0;
  bool date1904 = false;  // the serial counts from 1904-01-01
};
struct BoolValue { bool value = false; };
struct ErrorValue { std::string text; };

using CellValue = std::variant<TextValue, NumberValue, DateValue, BoolValue, ErrorValue>;

struct SalvagedCell {
  CellValue value;
  uint32_t row = 0;
  uint32_t column = 0;
};

struct SalvagedSheet {
  std::string name;
  std::vector<SalvagedCell> cells;
  bool truncated = false;
};

struct SpreadsheetSalvage {
  std::vector<SalvagedSheet> sheets;
  std::vector<std::string> notes;
  uint64_t sheets_lost = 0;
};

using Notes = std::vector<std::string>;

void add_note(Notes& notes, std::string_view code);
bool has_note(const Notes& notes, std::string_view code);

// False once the workbook's cell cap is reached: reading stops.
bool accept_salvaged_cell(SalvagedSheet& sheet, uint64_t& counter, SalvagedCell cell, Notes& notes);
bool accept_nonblank_cell(uint64_t& counter, Notes& notes, uint32_t row, uint32_t column, CellValue value,
                          SalvagedSheet& sheet);
uint64_t count_distinct_rows(const SalvagedSheet& sheet);
// Sorts by row then column (stable) and keeps the first cell of each position.
void sort_and_dedupe_cells(SalvagedSheet& sheet);

std::optional<std::string> format_excel_date(double serial, bool date1904);
bool is_date_format(std::string_view code);
CellValue lookup_shared_string(const std::vector<std::string>& strings, uint64_t index, uint64_t& missing);
CellValue parse_cell_bool(std::string_view text);
bool parse_xml_bool(std::string_view text);
bool is_docx_document_part(std::string_view name);
bool is_xlsx_package_part(std::string_view name);

// An unsigned decimal with an optional leading '+'; nothing for a lone sign, other
// characters or overflow.
std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max);
// Unicode scalar values of UTF-8 text (bytes that are not continuation bytes).
uint64_t count_scalars(std::string_view text);

}  // namespace vl::repair::salvage
