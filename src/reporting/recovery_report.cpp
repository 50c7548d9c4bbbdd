/*
 * Builds the recovery report record from the jobs, masks its paths and writes it as JSON. The scan
 * job supplies candidates, status and summaries, while the exported job supplies the source that
 * is shown. Size and file systems come from a fresh look at the source, so they can be missing
 * while the rest is complete. Masking returns a changed copy and belongs between building and
 * writing, because the writer prints the record as it finds it.
 */
#include "reporting/recovery_report.h"
#include "domain/version.h"

#include <algorithm>
#include <map>
#include <set>

#include "app/sources.h"
#include "domain/json/error_json.h"
#include "domain/json/records_json.h"
#include "domain/json/report_json.h"
#include "domain/json/writer.h"
#include "domain/kind_lookup.h"
#include "domain/text.h"
#include "fs/driver.h"
#include "fs/registry.h"
#include "storage/e01.h"
#include "storage/source.h"

namespace vl::reporting {

// A null result makes a candidate-only row whose outcome and validation stay at their defaults.
// The caller must pass the result of this same candidate, as the ids are not compared here. The
// result's warnings follow the candidate's, repeats included.
ReportEntry build_report_entry(const RecoveryCandidate& c, const engine::RecoveryResult* result) {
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
    if (result->output_path) e.output_path = utf8_lossy(*result->output_path);
    e.warnings.insert(e.warnings.end(), result->warnings.begin(), result->warnings.end());
  }
  return e;
}

// The list does not depend on the source: "limit.ssd_trim" is there for a hard disk too.
std::vector<std::string> report_limitations() {
  return {"limit.no_guarantee",    "limit.ssd_trim",
          "limit.overwritten",     "limit.encryption",
          "limit.physical_damage", "limit.preview_not_full_proof",
          "limit.carving_contiguous"};
}

std::string mask_path(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    // The loop runs one step past the end so that the last part is closed as well. Both separators
    // count, and empty parts between doubled ones are dropped.
    if (i == text.size() || text[i] == '/' || text[i] == '\\') {
      if (i > start) parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.empty()) return std::string(kMaskedStars);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    out += '/';
    if (i + 1 < parts.size()) {
      // The same folder name gives the same tag in each row, so rows from one folder can still be
      // grouped. Only the top 16 bits are shown: a hash of 0x1a2b3c4d gives "1a2b", and two names
      // may share a tag.
      const uint32_t h = fnv1a32(parts[i]);
      out += "dir-";
      for (int shift = 28; shift >= 16; shift -= 4) out += kHex[(h >> shift) & 0xf];
      continue;
    }
    out += kMaskedStars;
    const size_t dot = parts[i].find_last_of('.');
    // In "photo.jpeg" the dot is at 5 and 10 - 5 - 1 = 4, so the ending stays. More than 8
    // characters after the dot are treated as part of the name and hidden.
    if (dot != std::string_view::npos && parts[i].size() - dot - 1 <= 8) out += parts[i].substr(dot);
  }
  return out;
}

RecoveryReport mask_recovery_report(const RecoveryReport& report) {
  RecoveryReport masked = report;
  masked.source.display = std::string(kMaskedStars);
  for (ReportEntry& e : masked.results) {
    e.name = mask_path(e.name);
    if (e.original_path) e.original_path = mask_path(*e.original_path);
    if (e.output_path) e.output_path = mask_path(*e.output_path);
  }
  return masked;
}

std::string report_source_kind(std::string_view source_text) {
  const std::string text(source_text);
  // Tested first, since none of the path kinds below stands for a virtual array.
  if (app::is_virtual_source_id(text)) return "VirtualRaid";
  switch (storage::classify_source_path(text)) {
    case storage::SourcePathKind::Volume: return "Volume";
    case storage::SourcePathKind::PhysicalDrive: return "PhysicalDisk";
    case storage::SourcePathKind::OpticalDrive: return "OpticalDrive";
    case storage::SourcePathKind::FileOrFolder: break;
  }
  return "ImageFile";
}

// At most this many volumes of a source are looked at for the report's list of file systems.
constexpr size_t kReportVolumeProbes = 16;

// The distinct volume offsets the scan found files in, first the volume at the source's start.
std::vector<uint64_t> job_candidates_offsets(const std::vector<RecoveryCandidate>& candidates) {
  // Offset 0 takes one of the 16 places, which leaves 15 for others; repeated offsets take none.
  // The set also sorts them, so the start of the source is probed first.
  std::set<uint64_t> offsets{0};
  for (const RecoveryCandidate& c : candidates) {
    if (offsets.size() >= kReportVolumeProbes) break;
    offsets.insert(c.partition_offset);
  }
  return {offsets.begin(), offsets.end()};
}

// The source's size and the file systems at the offsets the scan used, read afresh (the source
// is only read; a source that is gone leaves both as they were).
void fill_source_facts(const app::App& app, const std::string& path, const std::vector<uint64_t>& offsets,
                       ReportSource& out) {
  auto source = app::resolve_source(app, path);
  if (!source || !*source) return;
  out.size_bytes = (*source)->len();
  const auto drivers = fs::builtin_drivers();
  for (uint64_t offset : offsets) {
    for (const auto& driver : drivers) {
      const fs::ProbeOutcome probe = driver->probe(**source, offset);
      // The first driver that recognises the offset wins, so the order of the drivers matters. Two
      // volumes of one kind add a single name.
      if (!probe.is_found()) continue;
      std::string name(filesystem_kind_variant_name(probe.volume().kind));
      if (std::find(out.filesystems.begin(), out.filesystems.end(), name) == out.filesystems.end())
        out.filesystems.push_back(std::move(name));
      break;
    }
  }
}

RecoveryReport build_recovery_report(const app::App& app, const app::Job& exported, const app::Job& scan,
                                     const std::optional<std::vector<engine::RecoveryResult>>& results) {
  const app::JobStatus status = app::job_status_snapshot(scan);
  const std::vector<RecoveryCandidate> candidates = app::job_candidates_snapshot(scan);
  RecoveryReport report;
  report.product = kProductName;
  report.version = vl::kVersion;
  report.generated_at = app::unix_now_secs();
  report.source.display = exported.source_path;
  report.source.kind = report_source_kind(exported.source_path);
  // The scan's own path is preferred because the candidate offsets were measured on that source.
  fill_source_facts(app, scan.source_path.empty() ? exported.source_path : scan.source_path,
                    job_candidates_offsets(candidates), report.source);
  for (const std::string& warning : status.warnings) {
    if (warning.starts_with(storage::kE01IntegrityWarning)) report.source.warnings.push_back(warning);
  }
  if (app.engines) {
    for (const auto& e : app.engines->native_engines) report.engines.push_back(e->describe());
    for (const auto& e : app.engines->adapter_engines) report.engines.push_back(e->describe());
  }
  report.scan_summaries = status.summaries;
  report.engine_failures = status.engine_failures;
  report.candidates_total = candidates.size();
  // The ordered map is what puts the method names in the ascending byte order the record promises.
  std::map<std::string, uint64_t> methods;
  for (const RecoveryCandidate& c : candidates) ++methods[std::string(discovery_method_name(c.discovery_method))];
  report.candidates_by_method.assign(methods.begin(), methods.end());
  // A recover job with an empty result list falls to the else branch and lists its candidates
  // without outcomes. candidates_total counts the scan's candidates in both cases, so it can
  // exceed the number of rows.
  if (results && !results->empty()) {
    for (const engine::RecoveryResult& r : *results) {
      if (auto c = app::find_job_candidate(scan, r.candidate_id)) report.results.push_back(build_report_entry(*c, &r));
    }
  } else {
    for (const RecoveryCandidate& c : candidates) report.results.push_back(build_report_entry(c, nullptr));
  }
  report.limitations = report_limitations();
  return report;
}

std::string write_json_report(const RecoveryReport& report) {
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
  for (const auto& e : report.engines) json::write_engine_descriptor(w, e);
  w.end_array();
  w.key("scan_summaries");
  w.begin_array();
  for (const auto& s : report.scan_summaries) json::write_scan_summary(w, s);
  w.end_array();
  json::write_engine_failure(w, report.engine_failures);
  w.member("candidates_total", report.candidates_total);
  w.key("candidates_by_method");
  w.begin_array();
  // Each method is a two-element array, name then count, not an object.
  for (const auto& [name, count] : report.candidates_by_method) {
    w.begin_array();
    w.string(name);
    w.uint(count);
    w.end_array();
  }
  w.end_array();
  w.key("results");
  w.begin_array();
  for (const auto& e : report.results) json::write_report_entry(w, e);
  w.end_array();
  w.key("limitations");
  w.begin_array();
  for (const auto& l : report.limitations) w.string(l);
  w.end_array();
  w.end_object();
  return w.take();
}

}  // namespace vl::reporting
