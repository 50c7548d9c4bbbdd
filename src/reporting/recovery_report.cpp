/*
 * Gathers the data behind the recovery report and writes its JSON form. build_report_header
 * collects the facts about the scan and its source, while ReportRows and its cursor deliver the
 * entries in batches, so that a large job need not be copied whole. Both read jobs that may be in
 * use, and therefore take a job's lock for one window of items at a time and release it in
 * between. A recovery's rows pair each result with its candidate in the scan by id; without
 * results, the rows are the scan's candidates.
 */
#include "reporting/recovery_report.h"
#include "domain/version.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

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

// With no result the entry describes a candidate only: outcome, validation and output path stay
// unset. The size is the candidate's estimate even when a result is given, and the digest is not
// filled in here.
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
    // Appended, so the candidate's own warnings come first and are kept.
    e.warnings.insert(e.warnings.end(), result->warnings.begin(), result->warnings.end());
  }
  return e;
}

std::vector<std::string> report_limitations() {
  return {"limit.no_guarantee",    "limit.ssd_trim",
          "limit.overwritten",     "limit.encryption",
          "limit.physical_damage", "limit.preview_not_full_proof",
          "limit.carving_contiguous"};
}

// Hides names but keeps the shape of the path. Each folder becomes "dir-" and four hex digits, and
// the last part becomes the mask text plus a short extension. "C:\Users\photo.jpg" turns into two
// "dir-" parts and a masked name ending in ".jpg". Equal folder names get equal tags, so files of
// one folder can still be seen to belong together.
std::string mask_path(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Runs one step past the end so that the last part is closed like the others. The test for the
  // end comes first, which keeps text[i] from being read there.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/' || text[i] == '\\') {
      // Empty parts are dropped, so leading, doubled and trailing separators leave no trace.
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
      const uint32_t h = fnv1a32(parts[i]);
      out += "dir-";
      // Takes the upper 16 bits of the hash, at shifts 28, 24, 20 and 16. That makes 65536 tags,
      // so two different names can share one.
      for (int shift = 28; shift >= 16; shift -= 4) out += kHex[(h >> shift) & 0xf];
      continue;
    }
    out += kMaskedStars;
    const size_t dot = parts[i].find_last_of('.');
    // The extension is kept when at most 8 bytes follow the last dot: "photo.jpeg" has 4 and keeps
    // it, "notes.backup2024" has 10 and loses it.
    if (dot != std::string_view::npos && parts[i].size() - dot - 1 <= 8) out += parts[i].substr(dot);
  }
  return out;
}

// Changes the entry in place, so it must be given the report's own copy. A path that is absent
// stays absent.
void mask_report_entry(ReportEntry& e) {
  e.name = mask_path(e.name);
  if (e.original_path) e.original_path = mask_path(*e.original_path);
  if (e.output_path) e.output_path = mask_path(*e.output_path);
}

RecoveryReport mask_recovery_report(const RecoveryReport& report) {
  RecoveryReport masked = report;
  masked.source.display = std::string(kMaskedStars);
  for (ReportEntry& e : masked.results) mask_report_entry(e);
  return masked;
}

std::string report_source_kind(std::string_view source_text) {
  const std::string text(source_text);
  // Asked first, because the id of a virtual source is not a path to be classified.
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
      // The first driver that recognises the volume settles its kind, so the order of the drivers
      // matters where two would accept the same one.
      if (!probe.is_found()) continue;
      std::string name(filesystem_kind_variant_name(probe.volume().kind));
      // Two volumes of the same kind give one name, listed in the order of first sight.
      if (std::find(out.filesystems.begin(), out.filesystems.end(), name) == out.filesystems.end())
        out.filesystems.push_back(std::move(name));
      break;
    }
  }
}

namespace {

// Results or candidates read under one hold of a job's lock.
constexpr size_t kRowWindow = 256;
// Candidates looked at under one hold of the scan's lock for the report's counts.
constexpr size_t kCountWindow = 4096;

}  // namespace

// Fixes how far a walk will go: entries added to the job later are not read. positions_ is the
// number of entries to step over and count_ the number of rows they yield, which is lower when
// results name candidates the scan doesn't hold.
ReportRows::ReportRows(const app::Job* results_of, const app::Job& scan) : results_of_(results_of), scan_(scan) {
  if (results_of) {
    std::lock_guard lock(results_of->status_mutex);
    if (results_of->status.results) positions_ = results_of->status.results->size();
  }
  from_results_ = positions_ > 0;
  if (!from_results_) {
    std::shared_lock lock(scan.results_mutex);
    positions_ = scan.results.set.candidates.size();
    count_ = positions_;
    return;
  }
  // The rows are the results whose candidate the scan holds: counted once, by their ids.
  std::vector<std::string> ids;
  // With 5000 results the windows are 0 to 4095 and 4096 to 4999. The ids are copied under the
  // recovery's lock and looked up under the scan's, so the two locks are never held together.
  for (size_t at = 0; at < positions_; at += kCountWindow) {
    ids.clear();
    {
      std::lock_guard lock(results_of->status_mutex);
      const auto& all = *results_of->status.results;
      // The list's present size is included in case it has become shorter since it was measured.
      const size_t end = std::min({positions_, at + kCountWindow, all.size()});
      for (size_t i = at; i < end; ++i) ids.push_back(all[i].candidate_id);
    }
    std::shared_lock lock(scan.results_mutex);
    const auto& set = scan.results.set;
    for (const std::string& id : ids) {
      // The same test as in Cursor::next, and the two must stay alike, or the count in the page's
      // title would differ from the rows below it.
      if (auto index = set.by_id.find(id); index && *index < set.candidates.size()) ++count_;
    }
  }
}

uint64_t ReportRows::candidates_version() const {
  std::shared_lock lock(scan_.results_mutex);
  return scan_.results.version;
}

// Fills the batch with up to `most` rows and returns false once nothing is left. `most` must be at
// least 1, as 0 ends the walk at once. Without with_entries the entry is left at its defaults,
// which saves building it when only the result is wanted.
bool ReportRows::Cursor::next(std::vector<ReportRow>& batch, size_t most, bool with_entries) {
  batch.clear();
  const ReportRows& rows = *rows_;
  if (!rows.from_results_) {
    std::shared_lock lock(rows.scan_.results_mutex);
    const auto& candidates = rows.scan_.results.set.candidates;
    const size_t end = std::min({rows.positions_, position_ + most, candidates.size()});
    for (; position_ < end; ++position_) {
      ReportRow& row = batch.emplace_back();
      if (with_entries) row.entry = build_report_entry(candidates[position_], nullptr);
    }
    return !batch.empty();
  }
  // Results without a candidate are skipped, so one window may not fill the batch and the loop
  // goes on until it is full or the results run out.
  while (batch.size() < most && position_ < rows.positions_) {
    window_.clear();
    {
      std::lock_guard lock(rows.results_of_->status_mutex);
      const auto& all = *rows.results_of_->status.results;
      // A window never exceeds the room left in the batch. For 1000 rows with no skips, the
      // windows are 256, 256, 256 and 232.
      const size_t end = std::min({rows.positions_, position_ + std::min(most - batch.size(), kRowWindow), all.size()});
      for (size_t i = position_; i < end; ++i) window_.push_back(all[i]);
    }
    // The list is now shorter than when it was measured. Moving to the end stops this loop and
    // makes the next call return false.
    if (window_.empty()) {
      position_ = rows.positions_;
      break;
    }
    // Advances by what was read, not by what was kept, so skipped results are not read again.
    position_ += window_.size();
    std::shared_lock lock(rows.scan_.results_mutex);
    const auto& set = rows.scan_.results.set;
    for (engine::RecoveryResult& r : window_) {
      const auto index = set.by_id.find(r.candidate_id);
      if (!index || *index >= set.candidates.size()) continue;
      ReportRow& row = batch.emplace_back();
      // Must come before the move below, which empties the result that the entry is built from.
      if (with_entries) row.entry = build_report_entry(set.candidates[*index], &r);
      row.result = std::move(r);
    }
  }
  return !batch.empty();
}

// Takes the source's name from the exported job, and the summaries, failures and candidates from
// the scan. The results are left empty for the caller to supply.
RecoveryReport build_report_header(const app::App& app, const app::Job& exported, const app::Job& scan) {
  RecoveryReport report;
  std::vector<std::string> warnings;
  {
    // Copies what is needed and lets go, so the lock is not held during the slow reads of the
    // source further down.
    std::lock_guard lock(scan.status_mutex);
    report.scan_summaries = scan.status.summaries;
    report.engine_failures = scan.status.engine_failures;
    warnings = scan.status.warnings;
  }
  report.product = kProductName;
  report.version = vl::kVersion;
  report.generated_at = app::unix_now_secs();
  report.source.display = exported.source_path;
  report.source.kind = report_source_kind(exported.source_path);
  // The candidates counted by method, and the distinct volume offsets the scan found files
  // in (the volume at the source's start first), a window at a time.
  std::set<uint64_t> offsets{0};
  std::map<std::string, uint64_t> methods;
  // Ends when the start of a window lies past the last candidate. For 10000 candidates the windows
  // start at 0, 4096 and 8192, and the round at 12288 records the total. The lock is taken anew in
  // each round, so a writer can get in between.
  for (size_t at = 0;; at += kCountWindow) {
    std::shared_lock lock(scan.results_mutex);
    const auto& candidates = scan.results.set.candidates;
    if (at >= candidates.size()) {
      report.candidates_total = candidates.size();
      break;
    }
    for (size_t i = at; i < std::min(at + kCountWindow, candidates.size()); ++i) {
      const RecoveryCandidate c = candidates[i];
      // Offset 0 is in the set from the start, so up to 15 others are added. The set is sorted,
      // which puts the volume at the source's start first.
      if (offsets.size() < kReportVolumeProbes) offsets.insert(c.partition_offset);
      ++methods[std::string(discovery_method_name(c.discovery_method))];
    }
  }
  // The scan's own source is preferred, since the offsets were found there; the exported job's
  // path is used when the scan has none.
  fill_source_facts(app, scan.source_path.empty() ? exported.source_path : scan.source_path,
                    {offsets.begin(), offsets.end()}, report.source);
  for (std::string& warning : warnings) {
    // Only the integrity warnings of an E01 image reach the report's source section; the scan's
    // other warnings are not copied.
    if (warning.starts_with(storage::kE01IntegrityWarning)) report.source.warnings.push_back(std::move(warning));
  }
  if (app.engines) {
    for (const auto& e : app.engines->native_engines) report.engines.push_back(e->describe());
    for (const auto& e : app.engines->adapter_engines) report.engines.push_back(e->describe());
  }
  // The map is ordered by name, so the methods are listed alphabetically and not by count.
  report.candidates_by_method.assign(methods.begin(), methods.end());
  report.limitations = report_limitations();
  return report;
}

// Builds the whole text in memory from report.results, through the same writer as the streamed
// export, so both give the same layout.
std::string write_json_report(const RecoveryReport& report) {
  json::Writer w(json::Style::Pretty);
  write_json_report(w, report, [&report](json::Writer& out) {
    for (const auto& e : report.results) json::write_report_entry(out, e);
  });
  return w.take();
}

// The order of the calls is the order of the keys in the file. report.results is not read here:
// the entries come from the callback.
void write_json_report(json::Writer& w, const RecoveryReport& report,
                       const std::function<void(json::Writer&)>& results) {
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
  for (const auto& [name, count] : report.candidates_by_method) {
    // Each method is a two-element array, such as ["name", 12], and not an object member.
    w.begin_array();
    w.string(name);
    w.uint(count);
    w.end_array();
  }
  w.end_array();
  w.key("results");
  w.begin_array();
  // Called once, inside the open array. The callback must close whatever it opens, or the
  // limitations that follow would land in the wrong place.
  results(w);
  w.end_array();
  w.key("limitations");
  w.begin_array();
  for (const auto& l : report.limitations) w.string(l);
  w.end_array();
  w.end_object();
}

}  // namespace vl::reporting
