// Document salvage: when a DOCX, XLSX, DOC or XLS file cannot be repaired, its text or its
// cell values are pulled out into new, clean files held in memory, with a summary of what
// was found and lost. The repair entry names, writes and validates the files.
#pragma once

#include "domain/error.h"
#include "domain/file_kind.h"
#include "repair/records.h"

namespace vl::repair::salvage {

inline constexpr uint64_t kMaxSalvageInputBytes = formats::kMaxRepairInputBytes;

[[nodiscard]] Result<SalvageResult> salvage_document(formats::Bytes bytes, FileKind kind, const CancelFlag& cancel);

}  // namespace vl::repair::salvage
