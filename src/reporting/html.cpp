/*
 * Builds the recovery report as one HTML page, either whole through write_html_report or in pieces
 * through HtmlReportPieces. The pieces must be joined in the order head, rows, after_rows, end,
 * because head leaves the table open and after_rows closes it. Labels are read from a language
 * table by fixed index, so the numbers used here and the order of that table have to change
 * together. The pointer to the second, evidence table doubles as the switch for the digest column,
 * the digest section and the embedded JSON.
 */
#include "reporting/html.h"

#include "domain/file_kind.h"

namespace vl::reporting {
namespace {

constexpr std::string_view kStyleSheet =
    "body{font:14px/1.5 system-ui,\"Segoe UI\",\"Noto Sans KR\",\"Noto Sans JP\",\"Noto Sans SC\",sans-serif;margin:"
    "24px;color:#0f172a}table{border-collapse:collapse;width:100%}th,td{border:1px solid #e3e7ef;padding:6px "
    "8px;text-align:left;vertical-align:top}th{background:#f1f3f8}code{font-size:11px;word-break:break-all}.note{"
    "background:#fff4e5;padding:12px;border-radius:8px}";
constexpr std::string_view kEmDash = " \xE2\x80\x94 ";

// A rank, not a table index: append_row turns it round, so High (3) reads t[25], Medium t[26], Low
// t[27] and Unknown t[28].
size_t confidence_position(Confidence c) {
  switch (c) {
    case Confidence::Unknown: return 0;
    case Confidence::Low: return 1;
    case Confidence::Medium: return 2;
    case Confidence::High: return 3;
  }
  // Reached by a value outside the listed enumerators, which is shown as Unknown. With no default
  // in the switch, a compiler can warn about a new enumerator left out.
  return 0;
}

// Direct indexes into the report texts: the five validation labels fill the table's last slots, 29
// to 33 of 34.
size_t validation_position(IntegrityStatus s) {
  switch (s) {
    case IntegrityStatus::Validated: return 29;
    case IntegrityStatus::PartiallyValid: return 30;
    case IntegrityStatus::Invalid: return 31;
    case IntegrityStatus::NotChecked: return 32;
    case IntegrityStatus::Unknown: return 33;
  }
  return 33;
}

std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += separator;
    out += texts[i];
  }
  return out;
}

// The text goes in as it stands, so the caller must have escaped it or know that it holds nothing
// to escape, such as a number.
void cell(std::string& out, std::string_view escaped) {
  out += "<td>";
  out += escaped;
  out += "</td>";
}

}  // namespace

// Works on one input character at a time and never rereads its output, so an entity it has just
// written is not escaped again: "a<b&c" gives "a&lt;b&amp;c". Text that is already escaped must
// not be passed, or its "&" would become "&amp;". Bytes of multi-byte UTF-8 characters fall to the
// default case unchanged.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += ch;
    }
  }
  return out;
}

// The text tables are held by reference and pointer, so they must outlive this object; the
// language tag is copied.
HtmlReportPieces::HtmlReportPieces(std::string_view language, bool evidence)
    : language_(language),
      texts_(report_texts_for_language(language)),
      evidence_texts_(evidence ? &evidence_texts_for_language(language) : nullptr) {}

std::string HtmlReportPieces::head(const RecoveryReport& report, uint64_t rows) const {
  const ReportTexts& t = texts_;
  const EvidenceTexts* e = evidence_texts_;
  const std::string_view title = e ? (*e)[0] : t[0];
  // The lang attribute takes tags with hyphens, so "pt_BR" is written as "pt-BR".
  std::string lang(language_);
  for (char& ch : lang) {
    if (ch == '_') ch = '-';
  }

  std::string engine_items;
  for (const ScanSummary& s : report.scan_summaries) {
    engine_items += "<li>" + html_escape(s.engine_id) + ": " + std::to_string(s.candidates_found) + " ";
    engine_items += t[5];
    engine_items += ", " + std::to_string(s.bytes_scanned) + " ";
    engine_items += t[2];
    engine_items += ", " + std::to_string(s.read_errors) + " ";
    engine_items += t[6];
    if (s.cancelled) {
      engine_items += ", ";
      engine_items += t[7];
    }
    engine_items += "</li>";
  }
  std::string failures;
  if (!report.engine_failures.empty()) {
    failures = "<h3>" + html_escape(t[8]) + "</h3><ul>";
    for (const auto& [engine_id, error] : report.engine_failures) {
      failures += "<li>" + html_escape(engine_id) + ": " + html_escape(error_kind_code(error.kind)) + "</li>";
    }
    failures += "</ul>";
  }
  std::string headers;
  // Column headings start at t[10]: eight of them up to t[17], and t[18] for the digest column of
  // an evidence report. append_row must write the same number of cells in the same order.
  for (size_t i = 10; i <= (e ? 18u : 17u); ++i) headers += "<th>" + html_escape(t[i]) + "</th>";

  // The policy blocks whatever it doesn't name, so an image, font or script added to the page
  // would not load until the policy is changed too. 'unsafe-inline' is what lets the style element
  // below take effect.
  std::string page = "<!doctype html><html lang=\"" + html_escape(lang) +
                     "\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
                     "content=\"width=device-width,initial-scale=1\">\n"
                     "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
                     "'unsafe-inline'\">\n<title>";
  page += html_escape(report.product);
  page += kEmDash;
  page += html_escape(title);
  page += "</title><style>";
  page += kStyleSheet;
  page += "</style></head>\n<body><h1>" + html_escape(report.product) + " " + html_escape(report.version);
  page += kEmDash;
  page += html_escape(title) + "</h1><p>" + html_escape(t[1]) + ": " + html_escape(report.source.display) + " (" +
          html_escape(report.source.kind) + ", " + std::to_string(report.source.size_bytes) + " " + html_escape(t[2]) +
          (report.source.filesystems.empty() ? std::string() : ", " + html_escape(joined(report.source.filesystems, ", "))) +
          ")</p>\n";
  for (const std::string& warning : report.source.warnings) page += "<p class=\"note\">" + html_escape(warning) + "</p>\n";
  page += "<p class=\"note\">" + html_escape(t[3]) + "</p>\n";
  page += "<h2>" + html_escape(t[4]) + "</h2><ul>" + engine_items + "</ul>" + failures + "\n";
  page += "<h2>" + html_escape(t[9]) + " (" + std::to_string(rows) + ")</h2><table><thead><tr>" + headers +
          "</tr></thead><tbody>\n";
  return page;
}

void HtmlReportPieces::append_row(std::string& rows, const ReportEntry& r) const {
  const ReportTexts& t = texts_;
  rows += "<tr>";
  cell(rows, html_escape(r.name));
  cell(rows, html_escape(r.original_path.value_or("")));
  cell(rows, html_escape(file_kind_name(r.detected_type)));
  // An unknown size leaves the cell empty, while a known size of zero shows "0".
  cell(rows, r.size ? std::to_string(*r.size) : "");
  cell(rows, html_escape(joined(r.discovery, ", ")));
  cell(rows, html_escape(t[25 + 3 - confidence_position(r.confidence)]));
  // The outcome's numeric value is the offset from t[19], so the order of that enum is tied to the
  // table. Values 0 to 5 fit; 6 would read the first confidence label at t[25]. A row without an
  // outcome, as in a scan's report, shows "-".
  cell(rows, r.outcome ? html_escape(t[19 + static_cast<size_t>(*r.outcome)]) : std::string("-"));
  std::string validation;
  if (r.validation) {
    // Put together unescaped and escaped once as a whole below, so the validator's name is covered
    // as well.
    validation = std::string(t[validation_position(*r.validation)]) + " (" + r.validator.value_or("") + ")";
  }
  cell(rows, html_escape(validation));
  if (evidence_texts_) rows += "<td><code>" + html_escape(r.sha256.value_or("")) + "</code></td>";
  rows += "</tr>\n";
}

std::string HtmlReportPieces::after_rows(const EvidenceHtmlExtras* evidence) const {
  std::string page = "</tbody></table>";
  if (const EvidenceTexts* e = evidence_texts_; e && evidence) {
    page += "<h2>" + html_escape((*e)[1]) + "</h2><ul><li>" + html_escape((*e)[2]) + ": <code>" +
            html_escape(evidence->digest) + "</code></li><li>" + html_escape((*e)[3]) + ": <code>" +
            html_escape(evidence->hash_list_file) + "</code></li><li>" + html_escape((*e)[4]) + ": " +
            std::to_string(evidence->files_hashed) + "</li></ul><p class=\"note\">" + html_escape((*e)[5]) + "</p>";
    // The script element is left open for the caller's JSON and closed by end(). Its type marks it
    // as data, so a browser doesn't run it.
    page += "\n<script type=\"application/json\" id=\"vlt-report-data\">";
  }
  return page;
}

std::string_view HtmlReportPieces::end() const {
  // Looks only at how the pieces were made, not at what after_rows was given. An evidence report
  // must therefore pass its extras there, or this closing script tag would have no opening one.
  return evidence_texts_ ? "</script></body></html>" : "</body></html>";
}

std::string write_html_report(const RecoveryReport& report, std::string_view language,
                              const std::optional<EvidenceHtmlExtras>& evidence) {
  const HtmlReportPieces pieces(language, evidence.has_value());
  std::string page = pieces.head(report, report.results.size());
  for (const ReportEntry& r : report.results) pieces.append_row(page, r);
  page += pieces.after_rows(evidence ? &*evidence : nullptr);
  // Goes in without html_escape, because entities are not decoded inside a script element and
  // would corrupt the JSON.
  if (evidence) page += evidence->json;
  page += pieces.end();
  return page;
}

}  // namespace vl::reporting
