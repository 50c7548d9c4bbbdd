// The HTML form of the recovery report: one self-contained page whose content security
// policy allows nothing but its inline style sheet, in the twelve languages of the page.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "reporting/recovery_report.h"

namespace vl::reporting {

inline constexpr size_t kReportTextCount = 34;
inline constexpr size_t kEvidenceTextCount = 6;
using ReportTexts = std::array<std::string_view, kReportTextCount>;
using EvidenceTexts = std::array<std::string_view, kEvidenceTextCount>;

// What the evidence report adds to the page.
struct EvidenceHtmlExtras {
  std::string digest;
  std::string hash_list_file;
  std::string json;  // already safe inside a script element (json_for_html)
  uint64_t files_hashed = 0;
};

// &, <, >, " and ' as entities; nothing else changes.
std::string html_escape(std::string_view text);

// By the whole tag (ko, ko-KR, zh-Hant, pt_BR ...); English for any other tag.
const ReportTexts& report_texts_for_language(std::string_view tag);
// By the tag's primary subtag (zh by script or region); English for any other.
const EvidenceTexts& evidence_texts_for_language(std::string_view tag);

std::string write_html_report(const RecoveryReport& report, std::string_view language,
                              const std::optional<EvidenceHtmlExtras>& evidence);

}  // namespace vl::reporting
