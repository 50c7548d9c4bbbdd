// The recovery report of a scan or recover job: its record, how it is built from the jobs,
// the one path-masking rule and the report's JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/job.h"
#include "domain/engine_info.h"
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

// The seven limitation keys, in their fixed order.
std::vector<std::string> report_limitations();

// "/dir-xxxx/.../****.ext": keeps the shape of a path and a short extension, hides the names.
std::string mask_path(std::string_view text);
RecoveryReport mask_recovery_report(const RecoveryReport& report);

// "VirtualRaid" for a "raid://" id, else the source-path kind of the text.
std::string report_source_kind(std::string_view source_text);

// The report of `exported`, with the candidates of `scan`: one row per result whose
// candidate the scan holds, or one row per candidate when results is absent or empty.
RecoveryReport build_recovery_report(const app::App& app, const app::Job& exported, const app::Job& scan,
                                     const std::optional<std::vector<engine::RecoveryResult>>& results);

// Pretty JSON, members in declared order; no final line break.
std::string write_json_report(const RecoveryReport& report);

}  // namespace vl::reporting
