#include "app/job_report_export.h"

#include <filesystem>
#include <map>
#include <shared_mutex>

#include "app/jobs.h"
#include "app/sessions.h"
#include "app/sources.h"
#include "domain/json/error_json.h"
#include "domain/json/records_json.h"
#include "domain/json/report_json.h"
#include "domain/json/writer.h"
#include "domain/kind_lookup.h"
#include "domain/text.h"
#include "safety/destination.h"
#include "safety/naming.h"
#include "storage/source.h"

namespace vl::app {
namespace fs = std::filesystem;
namespace {

const std::vector<std::string>& limitation_keys() {
  static const std::vector<std::string> keys = {
      "limit.no_guarantee",     "limit.ssd_trim",          "limit.overwritten",
      "limit.encryption",       "limit.physical_damage",   "limit.preview_not_full_proof",
      "limit.carving_contiguous"};
  return keys;
}

std::string source_kind_name(const std::string& text) {
  if (is_virtual_source_id(text)) return "VirtualRaid";
  switch (storage::classify_source_path_text(text)) {
    case storage::SourcePathKind::Volume: return "Volume";
    case storage::SourcePathKind::PhysicalDrive: return "PhysicalDisk";
    case storage::SourcePathKind::OpticalDrive: return "OpticalDrive";
    case storage::SourcePathKind::FileOrFolder: break;
  }
  return "ImageFile";
}

ReportEntry report_entry(const RecoveryCandidate& c, const engine::RecoveryResult* result) {
  ReportEntry e;
  e.candidate_id = c.candidate_id;
  e.name = recovered_file_name(c);
  e.original_path = c.original_path;
  e.detected_type = c.detected_type;
  e.size = c.size_estimate;
  e.discovery = json::discovery_texts(c);
  e.confidence = c.confidence;
  e.warnings = c.warnings;
  if (result) {
    e.outcome = result->outcome;
    e.extraction_ok = result->extraction_ok;
    if (result->validation) {
      e.validation = result->validation->status;
      e.validator = result->validation->method;
    }
    e.output_path = result->output_path;
    e.warnings.insert(e.warnings.end(), result->warnings.begin(), result->warnings.end());
  }
  return e;
}

// "/dir-xxxx/.../****.ext": keeps the shape of a path and its extension, hides the names.
std::string mask_path(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/' || text[i] == '\\') {
      if (i > start) parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.empty()) return std::string(kMaskedStars);
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    out += '/';
    if (i + 1 < parts.size()) {
      const uint32_t h = fnv1a32(parts[i]);
      static constexpr char kHex[] = "0123456789abcdef";
      out += "dir-";
      for (int shift = 28; shift >= 16; shift -= 4) out += kHex[(h >> shift) & 0xf];
      continue;
    }
    const size_t dot = parts[i].find_last_of('.');
    if (dot != std::string_view::npos && parts[i].size() - dot - 1 <= 8) {
      out += kMaskedStars;
      out += parts[i].substr(dot);
    } else {
      out += kMaskedStars;
    }
  }
  return out;
}

std::string csv_field(std::string_view text) {
  const bool quote = text.find_first_of(",\"\r\n") != std::string_view::npos ||
                     (!text.empty() && (text.front() == '=' || text.front() == '+' || text.front() == '-' ||
                                        text.front() == '@'));
  if (!quote) return std::string(text);
  std::string out = "\"";
  if (text.front() == '=' || text.front() == '+' || text.front() == '-' || text.front() == '@') out += '\'';
  for (char ch : text) {
    if (ch == '"') out += '"';
    out += ch;
  }
  return out + "\"";
}

std::string html_escape(std::string_view text) {
  std::string out;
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

nlohmann::json status_document(const JobStatus& status, bool mask, bool surface) {
  nlohmann::json doc = nlohmann::json::object();
  if (surface) {
    doc["advice"] = json::write_recommendations(status.advice);
    doc["surface"] = json::write_surface_report(status.surface);
  } else {
    doc["imaging"] = json::write_imaging_report(status.imaging);
  }
  doc["generated_at"] = unix_now_secs();
  doc["product"] = kProductName;
  doc["source"] = mask ? std::string(kMaskedPath) : status.source_path;
  doc["version"] = kAppVersion;
  doc["warnings"] = status.warnings;
  return doc;
}

}  // namespace

JobRecoveryReport build_recovery_report(const App& app, const Job& exported, const Job& scan,
                                        const std::optional<std::vector<engine::RecoveryResult>>& results) {
  const JobStatus status = job_status_snapshot(scan);
  const std::vector<RecoveryCandidate> candidates = job_candidates_snapshot(scan);
  JobRecoveryReport report;
  if (results && !results->empty()) {
    for (const engine::RecoveryResult& r : *results) {
      auto c = find_job_candidate(scan, r.candidate_id);
      if (c) report.record.results.push_back(report_entry(*c, &r));
    }
  } else {
    for (const RecoveryCandidate& c : candidates) report.record.results.push_back(report_entry(c, nullptr));
  }
  std::map<std::string, uint64_t> methods;
  for (const RecoveryCandidate& c : candidates) ++methods[std::string(discovery_method_name(c.discovery_method))];
  report.product = kProductName;
  report.version = kAppVersion;
  report.generated_at = unix_now_secs();
  report.source.display = exported.source_path;
  report.source.kind = source_kind_name(exported.source_path);
  if (app.engines) {
    for (const auto& e : app.engines->native_engines) report.record.engines.push_back(e->describe());
    for (const auto& e : app.engines->adapter_engines) report.record.engines.push_back(e->describe());
  }
  report.record.scan_summaries = status.summaries;
  report.record.engine_failures = status.engine_failures;
  report.candidates_total = candidates.size();
  report.record.candidates_by_method.assign(methods.begin(), methods.end());
  report.limitations = limitation_keys();
  return report;
}

JobRecoveryReport masked_report(JobRecoveryReport report) {
  report.source.display = std::string(kMaskedStars);
  for (ReportEntry& e : report.record.results) {
    e.name = mask_path(e.name);
    if (e.original_path) e.original_path = mask_path(*e.original_path);
    if (e.output_path) e.output_path = mask_path(*e.output_path);
  }
  return report;
}

std::string recovery_report_json(const JobRecoveryReport& report) {
  json::Writer w(json::Style::Pretty);
  w.begin_object();
  w.member("product", report.product);
  w.member("version", report.version);
  w.member("generated_at", report.generated_at);
  w.key("source");
  w.begin_object();
  w.member("display", report.source.display);
  w.member("kind", report.source.kind);
  w.member("size_bytes", report.source.size_bytes);
  w.key("filesystems");
  w.begin_array();
  for (const auto& f : report.source.filesystems) w.string(f);
  w.end_array();
  w.end_object();
  w.key("engines");
  w.begin_array();
  for (const auto& e : report.record.engines) json::write_engine_descriptor(w, e);
  w.end_array();
  w.key("scan_summaries");
  w.begin_array();
  for (const auto& s : report.record.scan_summaries) json::write_scan_summary(w, s);
  w.end_array();
  json::write_engine_failure(w, report.record.engine_failures);
  w.member("candidates_total", report.candidates_total);
  w.key("candidates_by_method");
  w.begin_array();
  for (const auto& [name, count] : report.record.candidates_by_method) {
    w.begin_array();
    w.string(name);
    w.uint(count);
    w.end_array();
  }
  w.end_array();
  w.key("results");
  w.begin_array();
  for (const auto& e : report.record.results) json::write_report_entry(w, e);
  w.end_array();
  w.key("limitations");
  w.begin_array();
  for (const auto& l : report.limitations) w.string(l);
  w.end_array();
  w.end_object();
  return w.take();
}

std::string recovery_report_csv(const JobRecoveryReport& report) {
  std::string out = "candidate_id,name,original_path,type,size,confidence,outcome,validation,output_path\r\n";
  for (const ReportEntry& e : report.record.results) {
    out += csv_field(e.candidate_id) + ',' + csv_field(e.name) + ',' + csv_field(e.original_path.value_or("")) + ',' +
           std::string(file_kind_name(e.detected_type)) + ',' + (e.size ? std::to_string(*e.size) : "") + ',' +
           std::string(confidence_name(e.confidence)) + ',' +
           (e.outcome ? std::string(recovery_outcome_text(*e.outcome)) : "") + ',' +
           (e.validation ? std::string(integrity_status_name(*e.validation)) : "") + ',' +
           csv_field(e.output_path.value_or("")) + "\r\n";
  }
  return out;
}

std::string recovery_report_html(const JobRecoveryReport& report, std::string_view language) {
  std::string out = "<!DOCTYPE html>\n<html lang=\"" + html_escape(language) + "\"><head><meta charset=\"utf-8\"><title>" +
                    html_escape(report.product) + "</title></head><body>\n<h1>" + html_escape(report.product) +
                    "</h1>\n<p>" + html_escape(report.source.display) + " (" + html_escape(report.source.kind) +
                    ")</p>\n<table>\n";
  for (const ReportEntry& e : report.record.results) {
    out += "<tr><td>" + html_escape(e.name) + "</td><td>" + html_escape(e.original_path.value_or("")) + "</td><td>" +
           std::string(file_kind_name(e.detected_type)) + "</td><td>" +
           (e.outcome ? std::string(recovery_outcome_text(*e.outcome)) : "") + "</td></tr>\n";
  }
  return out + "</table>\n</body></html>\n";
}

Result<std::string> write_export_file(bool on_source_volume, const std::string& dest_path, std::string_view format,
                                      std::string_view bytes) {
  if (on_source_volume) {
    return std::unexpected(DomainError(ErrorKind::DestinationSameVolume, std::string(codes::kReportOnSourceVolume)));
  }
  const fs::path parent = fs::path(dest_path).parent_path();
  const std::string folder = parent.empty() ? std::string(".") : parent.string();
  auto checked = safety::check_destination_directory(folder);
  if (!checked) return std::unexpected(checked.error());
  std::string name = fs::path(dest_path).filename().string();
  if (name.empty()) name = "report." + std::string(format);
  name = ensure_extension(name, format);
  // The exclusive create picks a free name; the bytes then replace the empty file through a
  // flushed temporary, so a failed write never leaves a half file under that name.
  auto created = safety::safe_output_path(folder, name);
  if (!created) return std::unexpected(created.error());
  created->file = {};
  if (auto written = write_file_atomically(created->path, bytes); !written) {
    std::error_code ec;
    fs::remove(created->path, ec);
    return std::unexpected(written.error());
  }
  return created->path;
}

Result<std::string> export_job_report(const AppPtr& app, const std::string& job_id, const std::string& format,
                                      const std::string& dest_path, bool mask_paths) {
  auto job = find_job(*app, job_id);
  if (!job) return std::unexpected(job.error());
  const JobStatus status = job_status_snapshot(**job);
  std::string text;
  switch ((*job)->kind) {
    case JobKind::Decrypt:
      return std::unexpected(DomainError(ErrorKind::InvalidData, std::string(codes::kDecryptNoReport)));
    case JobKind::Surface:
    case JobKind::Image: {
      const bool surface = (*job)->kind == JobKind::Surface;
      if (format != "json") {
        return std::unexpected(DomainError(ErrorKind::InvalidData,
                                           std::string(surface ? codes::kSurfaceJsonOnly : codes::kImagingJsonOnly)));
      }
      text = json::to_pretty(status_document(status, mask_paths, surface));
      break;
    }
    case JobKind::Recover:
    case JobKind::Scan: {
      JobPtr scan = *job;
      std::optional<std::vector<engine::RecoveryResult>> results;
      if ((*job)->kind == JobKind::Recover) {
        if (status.parent_job) {
          auto parent = find_job(*app, *status.parent_job);
          if (!parent) return std::unexpected(parent.error());
          scan = *parent;
        }
        results = status.results;
      }
      JobRecoveryReport report = build_recovery_report(*app, **job, *scan, results);
      if (mask_paths) report = masked_report(std::move(report));
      std::string language;
      {
        std::lock_guard lock(app->settings_mutex);
        language = app->settings.language;
      }
      if (format == "csv") text = recovery_report_csv(report);
      else if (format == "json") text = recovery_report_json(report);
      else if (format == "html") text = recovery_report_html(report, language);
      else return std::unexpected(DomainError(ErrorKind::InvalidData, std::string(codes::kReportFormat)));
      break;
    }
  }
  const fs::path parent = fs::path(dest_path).parent_path();
  const bool on_source =
      path_on_source_volume(*app, (*job)->source_path, parent.empty() ? std::string(".") : parent.string());
  return write_export_file(on_source, dest_path, format, text);
}

}  // namespace vl::app
