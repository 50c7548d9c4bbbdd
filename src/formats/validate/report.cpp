/*
 * Turns the outcome of a check into a status and a list of issue strings, keeping no state between
 * calls.
 */
#include "formats/validate/report.h"

#include <fmt/format.h>

namespace vl::formats {

ValidationReport signature_report(uint64_t length, bool matched, std::string_view method) {
  std::string size = fmt::format("{} bytes", length);
  // A match yields Unknown, not Validated, because nothing beyond the signature was examined.
  if (matched)
    return new_validation_report(IntegrityStatus::Unknown, method, {"structure_validator_not_available", size});
  return new_validation_report(IntegrityStatus::Invalid, method, {"signature_mismatch", size});
}

ValidationReport finish_walk_report(std::string_view method, uint64_t file_length, uint64_t walked_end, bool damaged,
                                    std::vector<std::string> issues) {
  issues.insert(issues.begin(), "structure_only");
  IntegrityStatus status = IntegrityStatus::Validated;
  // Truncation is tested first, so a short file that is also damaged gets the truncation issue;
  // 900 bytes against a walked end of 1000 gives "truncated: 900 < 1000".
  if (file_length < walked_end) {
    issues.push_back(fmt::format("truncated: {} < {}", file_length, walked_end));
    status = IntegrityStatus::PartiallyValid;
  } else if (damaged) {
    // No issue is added here, so any detail about the damage must already be in the caller's list.
    status = IntegrityStatus::PartiallyValid;
  } else if (file_length > walked_end) {
    // Extra bytes are only noted and the status stays Validated; the branch condition keeps this
    // unsigned subtraction from wrapping.
    issues.push_back(fmt::format("trailing_data: {} bytes", file_length - walked_end));
  }
  return new_validation_report(status, method, std::move(issues));
}

ValidationReport cancelled_report(std::string_view method) { return report_with_issue(method, "cancelled"); }

}  // namespace vl::formats
