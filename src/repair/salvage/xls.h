// Cell values of a damaged Excel binary workbook (BIFF5, BIFF7 and BIFF8 record streams):
// the workbook globals (sheets, shared strings, number formats, date system), then each
// worksheet's cell records.
#pragma once

#include <optional>
#include <string>

#include "domain/error.h"
#include "formats/common.h"
#include "repair/salvage/cells.h"

namespace vl::repair::salvage {

inline constexpr size_t kMaxGlobalsRecords = 500'001;
inline constexpr size_t kMaxBiffSheets = 4'096;
inline constexpr uint64_t kMaxSheetRecords = 20'000'000;
inline constexpr uint32_t kMaxBiffNesting = 64;

[[nodiscard]] Result<SpreadsheetSalvage> salvage_xls(formats::Bytes bytes, bool partial, const CancelFlag& cancel);
std::optional<std::string> read_xls_string(formats::Bytes data, size_t position, bool biff8);
std::string xls_error_text(uint8_t code);

// The stream choice of the xls mode: the workbook stream of the compound file, else the
// whole input read as a record stream.
[[nodiscard]] Result<SpreadsheetSalvage> salvage_xls_file(formats::Bytes bytes, const CancelFlag& cancel);

}  // namespace vl::repair::salvage
