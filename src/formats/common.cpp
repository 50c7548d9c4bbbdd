#include "formats/common.h"

#include <cstring>

#include <fmt/format.h>

namespace vl::formats {

Status check_input_size(Bytes bytes) {
  if (bytes.size() > kMaxRepairInputBytes) {
    return fail(ErrorKind::LimitExceeded, fmt::format("input larger than {} bytes", kMaxRepairInputBytes));
  }
  return {};
}

ValidationReport new_validation_report(IntegrityStatus status, std::string_view method,
                                       std::vector<std::string> issues) {
  return ValidationReport{std::string(method), std::move(issues), status};
}

ValidationReport push_validation_issue(ValidationReport report, std::string issue) {
  report.issues.push_back(std::move(issue));
  return report;
}

ValidationReport report_with_issue(std::string_view method, std::string_view issue) {
  return push_validation_issue(new_validation_report(IntegrityStatus::Unknown, method, {}), std::string(issue));
}

ValidationReport invalid_report(std::string_view method, std::string_view issue) {
  return new_validation_report(IntegrityStatus::Invalid, method, {std::string(issue)});
}

ValidationReport salvage_only_report() { return report_with_issue("salvage", "structure_validator_not_available"); }

std::optional<size_t> find_bytes(Bytes haystack, Bytes needle, size_t start) {
  if (needle.empty() || needle.size() > haystack.size() || start >= haystack.size()) return std::nullopt;
  const size_t last = haystack.size() - needle.size();
  size_t pos = start;
  while (pos <= last) {
    const void* hit = std::memchr(haystack.data() + pos, needle[0], last - pos + 1);
    if (hit == nullptr) return std::nullopt;
    pos = static_cast<size_t>(static_cast<const uint8_t*>(hit) - haystack.data());
    if (std::memcmp(haystack.data() + pos, needle.data(), needle.size()) == 0) return pos;
    ++pos;
  }
  return std::nullopt;
}

}  // namespace vl::formats
