// Checking an evidence report after the fact: its digest recomputed over its own data, and
// every file its hash list names hashed again, in the report's folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "domain/error.h"

namespace vl::reporting {

// The largest report or hash list read whole.
inline constexpr size_t kMaxVerifiedReportBytes = size_t{512} << 20;

enum class ListedFileStatus : uint8_t {
  Ok,       // its content has the listed digest
  Changed,  // it has another digest, or the report recorded another one for it
  Missing,  // it cannot be opened or read
};

struct ListedFileCheck {
  std::string path;  // relative to the report's folder, as the hash list names it
  ListedFileStatus status = ListedFileStatus::Missing;
};

struct ReportVerification {
  std::string report_path;
  std::string manifest_path;
  std::string recorded_digest;    // the report's own record of its digest
  std::string computed_digest;    // the digest of its data as it is now
  bool digest_ok = false;
  bool report_line_ok = false;    // the hash list's line for the report matches the report file
  std::vector<ListedFileCheck> files;
  uint64_t lines_refused = 0;     // hash-list lines that are not a digest and a safe relative path
  // Every check held: digest, the report's own line, every listed file, no refused line.
  bool all_ok() const;
};

std::string_view listed_file_status_text(ListedFileStatus status);

// Reads the report (the JSON form, or the HTML form with its embedded data), recomputes its
// digest and checks every line of the hash list it names. Errors: the report or its hash list
// cannot be read, or is not an evidence report.
[[nodiscard]] Result<ReportVerification> verify_evidence_report(const std::string& report_path);

}  // namespace vl::reporting
