// The new files of the value modes: one clean XLSX workbook holding every salvaged value
// (inline strings, fixed styles) and one CSV file per sheet; and the archive step shared with
// the DOCX text output.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "domain/error.h"
#include "formats/zip/writer.h"
#include "repair/records.h"
#include "repair/salvage/cells.h"

namespace vl::repair::salvage {

inline constexpr uint64_t kMaxWorksheetXmlBytes = 268'435'456;
inline constexpr uint64_t kMaxCsvBytes = 134'217'728;
// All CSV files of one workbook together.
inline constexpr uint64_t kMaxCsvTotalBytes = 268'435'456;
inline constexpr size_t kMaxInlineStringChars = 32'767;
inline constexpr size_t kMaxSheetNameChars = 31;
inline constexpr size_t kMaxCsvStemChars = 40;

// The workbook first, whole; then one CSV output per sheet, each made as it is written (the
// outputs keep the sheets alive), sharing the workbook's CSV budget in their order.
[[nodiscard]] Result<std::vector<SalvageOutput>> write_xlsx(std::shared_ptr<const std::vector<SalvagedSheet>> sheets);
// The content of an output, streamed or not, as bytes (for a check or a test); the notes a
// streamed output adds go to notes.
[[nodiscard]] Result<std::vector<uint8_t>> output_bytes(const SalvageOutput& output, Notes& notes);
std::vector<std::string> sanitize_sheet_names(const std::vector<std::string>& names);
std::string csv_file_stem(std::string_view sheet_name);
[[nodiscard]] Result<std::vector<uint8_t>> write_prepared_zip(const std::vector<formats::zip::ZipWriteEntry>& entries);
// Deflates each (name, content) member with the salvage date and writes the archive.
[[nodiscard]]
Result<std::vector<uint8_t>> build_salvage_package(const std::vector<std::pair<std::string, std::string>>& members);

std::string number_text(double value);
std::string column_letters(uint32_t column);
// The field text of one cell in a CSV file; sets `prefixed` when a formula-like text was
// guarded with an apostrophe.
std::string csv_cell_text(const CellValue& value, bool& prefixed);

}  // namespace vl::repair::salvage
