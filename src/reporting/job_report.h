// The export of one job's report (export_report): the recovery report of a scan or recover
// job as JSON, CSV or HTML, or the small JSON document of a surface scan or imaging job.
#pragma once

#include <string>
#include <string_view>

#include "app/app.h"
#include "domain/error.h"

namespace vl::reporting {

namespace codes {
inline constexpr std::string_view kDecryptNoReport = "decrypt jobs have no report";
inline constexpr std::string_view kSurfaceJsonOnly = "surface scan reports export as json";
inline constexpr std::string_view kImagingJsonOnly = "imaging reports export as json";
inline constexpr std::string_view kReportFormat = "format must be json, csv or html";
}  // namespace codes

inline constexpr std::string_view kMaskedSource = "<masked>";

// Writes the report into the folder of dest_path (never on the job's source, never over a
// file) and returns the written file's path.
[[nodiscard]]
Result<std::string> export_job_report(const app::App& app, const std::string& job_id, const std::string& format,
                                      const std::string& dest_path, bool mask_paths);

}  // namespace vl::reporting
