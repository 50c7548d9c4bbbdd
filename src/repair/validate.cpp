/*
 * Refuses what needs no look at the content, hands ZIP-based kinds to the ZIP validator and
 * answers the rest with a fixed report.
 */
#include "repair/validate.h"

#include "repair/detect.h"
#include "repair/zip/validate.h"

namespace vl::repair {

ValidationReport validate_structure(Bytes bytes, FileKind kind, const CancelFlag& cancel) {
  if (cancel.is_cancelled()) return report_with_issue("independent", "cancelled");
  // The size cap comes before the format checks, so no validator starts on a larger input.
  if (bytes.size() > kMaxRepairInputBytes) return report_with_issue("independent", "input_too_large");
  if (bytes.empty()) return invalid_report("independent", "empty");
  if (is_zip_family(kind)) return zip::validate_zip(bytes, kind, cancel);
  switch (kind) {
    case FileKind::Txt: return report_with_issue("text", "structure_validator_not_available");
    case FileKind::Unknown: return report_with_issue("independent", "unknown_type");
    default:
      // Formats whose validator is not part of this build: nothing could be decided.
      return report_with_issue("independent", "structure_validator_not_available");
  }
}

}  // namespace vl::repair
