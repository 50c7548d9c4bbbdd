#include "formats/common.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "domain/kind_lookup.h"
#include "formats/detect.h"

namespace vl::formats {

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

std::string_view issue_severity_name(IssueSeverity severity) {
  switch (severity) {
    case IssueSeverity::Info: return "Info";
    case IssueSeverity::Warning: return "Warning";
    case IssueSeverity::Error: return "Error";
    case IssueSeverity::Critical: return "Critical";
  }
  return "Info";
}

InspectIssue new_inspect_issue(IssueSeverity severity, std::string_view code, std::string message,
                               std::optional<uint64_t> offset) {
  return InspectIssue{offset, std::string(code), std::move(message), severity};
}

EngineProbe probe_engine(Bytes bytes, std::optional<std::string_view> name, std::span<const FileKind> kinds,
                         std::string_view label) {
  const FileKind content = detect_file_type(bytes);
  const FileKind claimed = name ? kind_from_extension(*name) : FileKind::Unknown;
  auto listed = [&](FileKind k) { return std::find(kinds.begin(), kinds.end(), k) != kinds.end(); };
  if (listed(content)) return EngineProbe{fmt::format("{}: signature match", label), 0, content};
  if (content == FileKind::Unknown && listed(claimed)) {
    return EngineProbe{fmt::format("{}: extension match, signature missing or damaged", label), 0, claimed};
  }
  return EngineProbe{fmt::format("not a {} file", label), 2, content};
}

std::string summarize_issues(std::span<const InspectIssue> issues, bool repairable) {
  if (issues.empty()) return "no structural problems found";
  IssueSeverity worst = IssueSeverity::Info;
  for (const auto& issue : issues) worst = std::max(worst, issue.severity);
  return fmt::format("{} issue(s), worst {}, repairable: {}", issues.size(), issue_severity_name(worst),
                     repairable ? "true" : "false");
}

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
