// The recovery report of a scan or recover job: its record, how it is built from the jobs,
// the one path-masking rule and the report's JSON form.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/job.h"
#include "domain/engine_info.h"
#include "domain/json/writer.h"
#include "domain/records.h"
#include "domain/recovery_report.h"
#include "engine/copy_out.h"

namespace vl::reporting {

inline constexpr std::string_view kProductName = "Vellarn Tarnwick";
inline constexpr std::string_view kMaskedStars = "****";

struct ReportSource {
  std::string display;  // "****" in a masked report
  std::string kind;     // "VirtualRaid", "ImageFile", "Volume", "PhysicalDisk", "OpticalDrive"
  uint64_t size_bytes = 0;
  std::vector<std::string> filesystems;
  // What the scan learnt of the source's own integrity: an image whose media differs from the
  // digests stored with its acquisition (the warning as the scan job gave it).
  std::vector<std::string> warnings;

  friend bool operator==(const ReportSource&, const ReportSource&) = default;
};

struct RecoveryReport {
  std::string product;
  std::string version;
  int64_t generated_at = 0;
  ReportSource source;
  std::vector<EngineDescriptor> engines;
  std::vector<ScanSummary> scan_summaries;
  std::vector<EngineFailure> engine_failures;
  uint64_t candidates_total = 0;
  std::vector<MethodCount> candidates_by_method;  // ascending byte order of the names
  std::vector<ReportEntry> results;
  std::vector<std::string> limitations;

  friend bool operator==(const RecoveryReport&, const RecoveryReport&) = default;
};

ReportEntry build_report_entry(const RecoveryCandidate& candidate, const engine::RecoveryResult* result);

// One row of a job's report: its entry and the recovery result it was made from (none for a
// row of a scan's candidate).
struct ReportRow {
  ReportEntry entry;
  std::optional<engine::RecoveryResult> result;
};

// Rows read together by the report writers.
inline constexpr size_t kReportRowBatch = 64;

// The rows of a job's report, read from the jobs as they are asked for, a few at a time, so
// that no list of every row is ever held: one row per result of the exported job whose
// candidate the scan holds, in the results' order, or, when the exported job has no results,
// one row per candidate of the scan. Which rows there are is fixed when it is made: every
// walk reads the same rows, even while the scan goes on adding candidates.
class ReportRows {
 public:
  // results_of: the job whose results the rows are (none: the scan's candidates are).
  ReportRows(const app::Job* results_of, const app::Job& scan);

  // How many rows the report holds.
  uint64_t count() const { return count_; }
  // The version of the scan's candidates (raised whenever one changes): two walks that read
  // the same version read the same rows.
  uint64_t candidates_version() const;

  class Cursor {
   public:
    // The next rows, at most `most` of them, into batch (emptied first); false once none is
    // left. Without entries, only the rows' results are read (entries stay empty).
    bool next(std::vector<ReportRow>& batch, size_t most, bool with_entries = true);

   private:
    friend class ReportRows;
    explicit Cursor(const ReportRows& rows) : rows_(&rows) {}
    const ReportRows* rows_;
    size_t position_ = 0;  // in the results, or in the candidates
    std::vector<engine::RecoveryResult> window_;
  };
  Cursor walk() const { return Cursor(*this); }

 private:
  const app::Job* results_of_;
  const app::Job& scan_;
  bool from_results_ = false;
  size_t positions_ = 0;  // results or candidates the rows are taken from
  uint64_t count_ = 0;
};

// The seven limitation keys, in their fixed order.
std::vector<std::string> report_limitations();

// "/dir-xxxx/.../****.ext": keeps the shape of a path and a short extension, hides the names.
std::string mask_path(std::string_view text);
RecoveryReport mask_recovery_report(const RecoveryReport& report);
// The entry's name, original path and output path masked as mask_path does.
void mask_report_entry(ReportEntry& entry);

// "VirtualRaid" for a "raid://" id, else the source-path kind of the text.
std::string report_source_kind(std::string_view source_text);

// The report of `exported`, with the candidates of `scan`, without its rows (results stays
// empty: they are read through ReportRows as they are written).
RecoveryReport build_report_header(const app::App& app, const app::Job& exported, const app::Job& scan);

// Pretty JSON, members in declared order; no final line break. The streaming form writes the
// header's members and, in the place of the results, what `results` writes between the
// array's brackets.
std::string write_json_report(const RecoveryReport& report);
void write_json_report(json::Writer& w, const RecoveryReport& header,
                       const std::function<void(json::Writer&)>& results);

}  // namespace vl::reporting
