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

// The same page in pieces, for a report written as its rows are read: head, each row, after
// the rows (the evidence section up to the start of its script element's JSON, whose text
// the caller writes next; extras.json is not read), then end.
class HtmlReportPieces {
 public:
  HtmlReportPieces(std::string_view language, bool evidence);
  // Up to the table's body, with its title counting `rows`; header.results is not read.
  std::string head(const RecoveryReport& header, uint64_t rows) const;
  void append_row(std::string& out, const ReportEntry& entry) const;
  // evidence: given when the pieces were made for an evidence report.
  std::string after_rows(const EvidenceHtmlExtras* evidence) const;
  std::string_view end() const;

 private:
  std::string language_;
  const ReportTexts& texts_;
  const EvidenceTexts* evidence_texts_;
};

}  // namespace vl::reporting
