#include "repair/validate.h"

#include "repair/zip/validate.h"

namespace vl::repair {

ValidationReport validate_structure(Bytes bytes, FileKind kind, const CancelFlag& cancel) {
  if (cancel.is_cancelled()) return report_with_issue("independent", "cancelled");
  if (bytes.size() > kMaxRepairInputBytes) return report_with_issue("independent", "input_too_large");
  if (bytes.empty()) return invalid_report("independent", "empty");
  switch (kind) {
    case FileKind::Zip:
    case FileKind::Docx:
    case FileKind::Xlsx:
    case FileKind::Pptx:
    case FileKind::Odf:
    case FileKind::Hwpx:
    case FileKind::Epub: return zip::validate_zip(bytes, kind, cancel);
    case FileKind::Txt: return report_with_issue("text", "structure_validator_not_available");
    case FileKind::Unknown: return report_with_issue("independent", "unknown_type");
    default:
      // Formats whose validator is not part of this build: nothing could be decided.
      return report_with_issue("independent", "structure_validator_not_available");
  }
}

}  // namespace vl::repair
