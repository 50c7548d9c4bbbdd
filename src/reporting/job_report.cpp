/*
 * Turns one finished or running job into report text and hands it to the app's export writer. The
 * job's kind picks the path: a decrypt job is refused, a surface or imaging job gives a small JSON
 * document from its status alone, and a scan or recover job gives the full recovery report. The
 * whole text is made before the one call that writes, so a refused kind or format ends before any
 * file is touched.
 */
#include "reporting/job_report.h"
#include "domain/version.h"

#include "app/job_report_export.h"
#include "app/jobs.h"
#include "app/sessions.h"
#include "app/settings_commands.h"
#include "app/sources.h"
#include "domain/json/report_json.h"
#include "domain/json/writer.h"
#include "reporting/csv.h"
#include "reporting/evidence.h"
#include "reporting/html.h"
#include "reporting/recovery_report.h"

namespace vl::reporting {
namespace {

// The object keeps its keys sorted, so the order of the assignments here does not set the order of
// the members.
nlohmann::json status_document(const app::JobStatus& status, bool mask, bool surface) {
  nlohmann::json doc = nlohmann::json::object();
  if (surface) {
    doc["advice"] = json::write_recommendations(status.advice);
    doc["surface"] = json::write_surface_report(status.surface);
  } else {
    doc["imaging"] = json::write_imaging_report(status.imaging);
  }
  doc["generated_at"] = app::unix_now_secs();
  doc["product"] = kProductName;
  doc["source"] = mask ? std::string(kMaskedSource) : status.source_path;
  doc["version"] = vl::kVersion;
  doc["warnings"] = status.warnings;
  return doc;
}

}  // namespace

Result<std::string> export_job_report(const app::App& app, const std::string& job_id, const std::string& format,
                                      const std::string& dest_path, bool mask_paths) {
  VL_TRY(auto job, app::find_job(app, job_id));
  const app::JobStatus status = app::job_status_snapshot(*job);
  std::string text;
  switch (job->kind) {
    case app::JobKind::Decrypt: return fail(ErrorKind::InvalidData, std::string(codes::kDecryptNoReport));
    case app::JobKind::Surface:
    case app::JobKind::Image: {
      const bool surface = job->kind == app::JobKind::Surface;
      if (format != "json") {
        return fail(ErrorKind::InvalidData, std::string(surface ? codes::kSurfaceJsonOnly : codes::kImagingJsonOnly));
      }
      text = json::to_pretty(status_document(status, mask_paths, surface));
      break;
    }
    case app::JobKind::Recover:
    case app::JobKind::Scan: {
      app::JobPtr scan = job;
      std::optional<std::vector<engine::RecoveryResult>> results;
      if (job->kind == app::JobKind::Recover) {
        // Candidates belong to the scan, so a recover job is reported with those of its parent;
        // without a parent it stands as its own scan.
        if (status.parent_job) {
          VL_TRY(auto parent, app::find_job(app, *status.parent_job));
          scan = parent;
        }
        results = status.results;
      }
      RecoveryReport report = build_recovery_report(app, *job, *scan, results);
      // Masking comes before the format is chosen, so CSV, JSON and HTML all get the same masked
      // record.
      if (mask_paths) report = mask_recovery_report(report);
      if (format == "csv") text = write_csv_report(report);
      else if (format == "json") text = write_json_report(report);
      else if (format == "html") text = write_html_report(report, app::current_settings(app).language, std::nullopt);
      else return fail(ErrorKind::InvalidData, std::string(codes::kReportFormat));
      break;
    }
  }
  return app::write_export_file(app, job->source_path, dest_path, format, text);
}

}  // namespace vl::reporting
