/*
 * Holds what the repair engines share: probing whether a file is one of an engine's kinds, wording
 * and weighing the issues found, and RepairEngine's NotSupported answers for two ways of repair.
 * The worst severity among the issues drives both the summary line and the final status.
 */
#include "repair/engine.h"

#include <algorithm>

#include <fmt/format.h>

#include "domain/kind_lookup.h"
#include "formats/detect.h"

namespace vl::repair {

using formats::Bytes;
using formats::detect_file_type;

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
  // The fields are filled in their declared order, which differs from that of the parameters.
  return InspectIssue{offset, std::string(code), std::move(message), severity};
}

EngineProbe probe_engine(Bytes bytes, std::optional<std::string_view> name, std::span<const FileKind> kinds,
                         std::string_view label) {
  const FileKind content = detect_file_type(bytes);
  const FileKind claimed = name ? kind_from_extension(*name) : FileKind::Unknown;
  auto listed = [&](FileKind k) { return std::find(kinds.begin(), kinds.end(), k) != kinds.end(); };
  // Content outranks the name: bytes recognised as a PNG under the name a.docx are refused by an
  // engine listing only Docx. The extension counts only when the bytes say nothing.
  if (listed(content)) return EngineProbe{fmt::format("{}: signature match", label), 0, content};
  if (content == FileKind::Unknown && listed(claimed)) {
    return EngineProbe{fmt::format("{}: extension match, signature missing or damaged", label), 0, claimed};
  }
  return EngineProbe{fmt::format("not a {} file", label), 2, content};
}

std::string summarize_issues(std::span<const InspectIssue> issues, bool repairable) {
  if (issues.empty()) return "no structural problems found";
  IssueSeverity worst = IssueSeverity::Info;
  // std::max needs the severities declared from mildest to worst. Info, Error and Warning on a
  // repairable file give "3 issue(s), worst Error, repairable: true".
  for (const auto& issue : issues) worst = std::max(worst, issue.severity);
  return fmt::format("{} issue(s), worst {}, repairable: {}", issues.size(), issue_severity_name(worst),
                     repairable ? "true" : "false");
}

IntegrityStatus status_with_issues(IntegrityStatus checked, std::span<const InspectIssue> issues) {
  // Issues can only lower a Validated result; a status already decided otherwise stays, even with
  // a Critical issue. Info and Warning change nothing.
  if (checked != IntegrityStatus::Validated) return checked;
  IssueSeverity worst = IssueSeverity::Info;
  for (const auto& issue : issues) worst = std::max(worst, issue.severity);
  if (worst == IssueSeverity::Critical) return IntegrityStatus::Invalid;
  if (worst == IssueSeverity::Error) return IntegrityStatus::PartiallyValid;
  return checked;
}

Result<RepairOutput> RepairEngine::repair_with_reference(Bytes, Bytes, const CancelFlag&) const {
  return fail(ErrorKind::NotSupported, fmt::format("{}: no rebuild from a reference file", id()));
}

Result<SplicedOutput> RepairEngine::repair_pieces(Bytes, const CancelFlag&) const {
  return fail(ErrorKind::NotSupported, fmt::format("{}: the repaired copy is built whole", id()));
}

}  // namespace vl::repair
