/*
 * Exports one job's report in the form its kind allows. Surface and imaging jobs give a small JSON
 * document that is built in memory and written at once. Scan and recover jobs may hold many rows,
 * so their header is built first and the rows are then read in batches and streamed to the output
 * as JSON, CSV or HTML. Masking is applied in two places, to the header before streaming and to
 * each row as it is read.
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
#include "safety/output.h"

namespace vl::reporting {
namespace {

// Pieces of a document gathered up to this size before they are written.
constexpr size_t kExportPiece = size_t{1} << 20;

// The rows of a recovery report in the format asked for, read and written a few at a time,
// after the header (masked already when mask is set).
[[nodiscard]] Status write_report_rows(const safety::PieceWriter& put, const std::string& format,
                                       const RecoveryReport& header, const ReportRows& rows, bool mask,
                                       const std::string& language) {
  std::vector<ReportRow> batch;
  ReportRows::Cursor cursor = rows.walk();
  if (format == "json") {
    // The writer hands its text to put in pieces, so the document is never held whole; finish()
    // gives the outcome of the writing.
    json::Writer w(json::Style::Pretty, put, kExportPiece);
    // write_json_report calls this between the start and the end of the "results" array, so it may
    // write array elements only.
    write_json_report(w, header, [&](json::Writer& out) {
      while (cursor.next(batch, kReportRowBatch)) {
        for (ReportRow& row : batch) {
          if (mask) mask_report_entry(row.entry);
          json::write_report_entry(out, row.entry);
        }
      }
    });
    return w.finish();
  }
  std::string text;
  Status status;
  // Sends the gathered text once it has reached the given size. After a failed write it does
  // nothing more, so the first error is the one returned.
  const auto flush_at = [&](size_t size) {
    if (status && text.size() >= size) {
      status = put(text);
      text.clear();
    }
  };
  // Empty for CSV, which makes it the switch between the two formats below. The false asks for
  // pages without the evidence parts.
  const std::optional<HtmlReportPieces> html =
      format == "html" ? std::optional<HtmlReportPieces>(std::in_place, language, false) : std::nullopt;
  text = html ? html->head(header, rows.count()) : std::string(csv_report_head());
  while (status && cursor.next(batch, kReportRowBatch)) {
    for (ReportRow& row : batch) {
      if (mask) mask_report_entry(row.entry);
      if (html) html->append_row(text, row.entry);
      else append_csv_row(text, row.entry);
    }
    // Checked once per batch, so a piece may exceed 1048576 bytes by up to one batch of rows.
    flush_at(kExportPiece);
  }
  if (html) {
    text += html->after_rows(nullptr);
    text += html->end();
  }
  // Size 0 sends the remainder, however short; without it the end of the document would be lost.
  flush_at(0);
  return status;
}

// The object sorts its keys, so the order of these assignments doesn't affect the file.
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
  std::string text;
  switch (job->kind) {
    case app::JobKind::Decrypt: return fail(ErrorKind::InvalidData, std::string(codes::kDecryptNoReport));
    case app::JobKind::Surface:
    case app::JobKind::Image: {
      const bool surface = job->kind == app::JobKind::Surface;
      // Checked before the status is copied, so a wrong format costs no work.
      if (format != "json") {
        return fail(ErrorKind::InvalidData, std::string(surface ? codes::kSurfaceJsonOnly : codes::kImagingJsonOnly));
      }
      text = json::to_pretty(status_document(app::job_status_snapshot(*job), mask_paths, surface));
      break;
    }
    case app::JobKind::Recover:
    case app::JobKind::Scan: {
      // Stays the exported job itself for a scan, and for a recovery that names no parent.
      // Otherwise it becomes the parent, whose candidates describe the recovered files.
      app::JobPtr scan = job;
      const bool recover = job->kind == app::JobKind::Recover;
      if (recover) {
        std::optional<std::string> parent_job;
        {
          // The lock covers just the copy of the id, so it is not held while the parent is looked
          // up.
          std::lock_guard lock(job->status_mutex);
          parent_job = job->status.parent_job;
        }
        if (parent_job) {
          VL_TRY(auto parent, app::find_job(app, *parent_job));
          scan = parent;
        }
      }
      // Tested before the rows and the header are built, since both walk through the scan's data.
      if (format != "csv" && format != "json" && format != "html") {
        return fail(ErrorKind::InvalidData, std::string(codes::kReportFormat));
      }
      // A scan's rows are its candidates; a recovery's are its results, once it has any.
      const ReportRows rows(recover ? job.get() : nullptr, *scan);
      RecoveryReport header = build_report_header(app, *job, *scan);
      // The rows are masked later, but the header is written as it stands, so its source has to be
      // replaced here.
      if (mask_paths) header.source.display = std::string(kMaskedStars);
      const std::string language = format == "html" ? app::current_settings(app).language : std::string();
      // The lambda borrows the header, the rows and the language from this scope, so it must run
      // before this function returns. The source path is that of the exported job, not of its
      // parent.
      return app::write_export_file(app, job->source_path, dest_path, format, [&](const safety::PieceWriter& put) {
        return write_report_rows(put, format, header, rows, mask_paths, language);
      });
    }
  }
  return app::write_export_file(app, job->source_path, dest_path, format, text);
}

}  // namespace vl::reporting
