/*
 * Turns a recovery report into CSV text, one row per result in report order. The whole-report
 * writer only joins the head and the row appender, so a caller that sends those pieces in the same
 * order gets the same bytes. Row values are flattened to text first, then each passes through the
 * one field encoder.
 */
#include "reporting/csv.h"

#include "domain/file_kind.h"

namespace vl::reporting {
namespace {

constexpr std::string_view kListSeparator = " | ";

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += kListSeparator;
    out += texts[i];
  }
  return out;
}

}  // namespace

std::string csv_field(std::string_view text) {
  if (text.empty()) return {};
  std::string guarded;
  const char first = text.front();
  if (first == '=' || first == '+' || first == '-' || first == '@' || first == '\t' || first == '\r') guarded = "'";
  guarded += text;
  // Tested after the apostrophe is added, so a field can get both: =a,"b" becomes '=a,"b" and then
  // "'=a,""b""".
  if (guarded.find_first_of("\",\n\r") == std::string::npos) return guarded;
  std::string out = "\"";
  for (char ch : guarded) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
  return out;
}

std::string_view csv_report_head() {
  return "\xEF\xBB\xBF"
         "candidate_id,name,original_path,type,size,discovery,confidence,outcome,extraction_ok,validation,validator,"
         "output_path,warnings\r\n";
}

void append_csv_row(std::string& out, const ReportEntry& e) {
  // The order must match the column names in csv_report_head. An absent optional gives an empty
  // field, which keeps an unknown extraction_ok distinct from false.
  const std::string fields[] = {
      e.candidate_id,
      e.name,
      e.original_path.value_or(""),
      std::string(file_kind_name(e.detected_type)),
      e.size ? std::to_string(*e.size) : "",
      joined(e.discovery),
      std::string(confidence_name(e.confidence)),
      e.outcome ? std::string(recovery_outcome_text(*e.outcome)) : "",
      e.extraction_ok ? (*e.extraction_ok ? "true" : "false") : "",
      e.validation ? std::string(integrity_status_name(*e.validation)) : "",
      e.validator.value_or(""),
      e.output_path.value_or(""),
      joined(e.warnings),
  };
  for (size_t i = 0; i < std::size(fields); ++i) {
    if (i) out += ',';
    out += csv_field(fields[i]);
  }
  out += "\r\n";
}

std::string write_csv_report(const RecoveryReport& report) {
  std::string out(csv_report_head());
  for (const ReportEntry& e : report.results) append_csv_row(out, e);
  return out;
}

}  // namespace vl::reporting
