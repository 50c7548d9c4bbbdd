#pragma once

// Job reports: the recovery report of a scan or recover job, the small documents of surface
// scans and imaging jobs, and the placing of an exported file.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/job.h"
#include "domain/error.h"
#include "domain/recovery_report.h"
#include "engine/copy_out.h"

namespace vl::app {

inline constexpr std::string_view kProductName = "Vellarn Tarnwick";
inline constexpr std::string_view kMaskedPath = "<masked>";
inline constexpr std::string_view kMaskedStars = "****";

namespace codes {
inline constexpr std::string_view kDecryptNoReport = "decrypt jobs have no report";
inline constexpr std::string_view kSurfaceJsonOnly = "surface scan reports export as json";
inline constexpr std::string_view kImagingJsonOnly = "imaging reports export as json";
inline constexpr std::string_view kReportFormat = "format must be json, csv or html";
inline constexpr std::string_view kReportOnSourceVolume = "report destination is on the source volume";
}  // namespace codes

struct ReportSource {
  std::string display;
  std::string kind;  // "VirtualRaid", "ImageFile", "Volume", "PhysicalDisk", "OpticalDrive"
  uint64_t size_bytes = 0;
  std::vector<std::string> filesystems;

  friend bool operator==(const ReportSource&, const ReportSource&) = default;
};

// The full recovery report of a job: the record members plus the document's own.
struct JobRecoveryReport {
  std::string product;
  std::string version;
  int64_t generated_at = 0;
  ReportSource source;
  uint64_t candidates_total = 0;
  RecoveryReport record;  // engines, summaries, failures, methods, entries
  std::vector<std::string> limitations;

  friend bool operator==(const JobRecoveryReport&, const JobRecoveryReport&) = default;
};

JobRecoveryReport build_recovery_report(const App& app, const Job& exported, const Job& scan,
                                        const std::optional<std::vector<engine::RecoveryResult>>& results);
JobRecoveryReport masked_report(JobRecoveryReport report);

std::string recovery_report_json(const JobRecoveryReport& report);
std::string recovery_report_csv(const JobRecoveryReport& report);
std::string recovery_report_html(const JobRecoveryReport& report, std::string_view language);

Result<std::string> write_export_file(bool on_source_volume, const std::string& dest_path, std::string_view format,
                                      std::string_view bytes);

Result<std::string> export_job_report(const AppPtr& app, const std::string& job_id, const std::string& format,
                                      const std::string& dest_path, bool mask_paths);

}  // namespace vl::app
