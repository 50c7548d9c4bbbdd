// Cell values of a damaged XLSX workbook: shared strings, date styles, the sheet list and
// the worksheet parts as far as they survive, plus worksheet parts the sheet list no longer
// names. Damage shows as notes, truncated sheets and lost sheets, never as a failure.
#pragma once

#include "domain/error.h"
#include "formats/common.h"
#include "repair/salvage/cells.h"

namespace vl::repair::salvage {

inline constexpr size_t kMaxSharedStrings = 2'000'000;
inline constexpr size_t kMaxStyleEntries = 100'000;
inline constexpr size_t kMaxCollectedTextBytes = 1'048'575;

[[nodiscard]] Result<SpreadsheetSalvage> salvage_xlsx(formats::Bytes bytes, const CancelFlag& cancel);

}  // namespace vl::repair::salvage
