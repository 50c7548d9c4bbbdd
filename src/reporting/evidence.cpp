#include "reporting/evidence.h"

#include <algorithm>
#include <filesystem>
#include <unordered_map>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "app/destination.h"
#include "app/jobs.h"
#include "app/sessions.h"
#include "app/settings_commands.h"
#include "app/sources.h"
#include "domain/json/error_json.h"
#include "domain/json/report_json.h"
#include "domain/path_text.h"
#include "domain/sha256.h"
#include "domain/text.h"
#include "platform/file_system.h"
#include "platform/output_file.h"
#include "reporting/canonical.h"
#include "reporting/html.h"
#include "reporting/output.h"
#include "reporting/recovery_report.h"
#include "safety/destination.h"
#include "safety/output.h"

namespace vl::reporting {
namespace {

namespace fsys = std::filesystem;
using J = nlohmann::json;

struct HashListRow {
  std::string path;
  std::string digest;
};

struct Verdict {
  std::optional<std::string> relative_path;
  HashStatus status = HashStatus::NotSaved;
};

// The digest of the regular file at path itself: a symbolic link or anything else put in
// its place is not the recovered file and is not read.

bool is_lower_hex_digest(std::string_view digest) {
  return digest.size() == 64 &&
         std::all_of(digest.begin(), digest.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

J optional_text(const std::optional<std::string>& text) { return text ? J(*text) : J(nullptr); }

J entry_value(const ReportEntry& e) {
  J o = J::object();
  o["candidate_id"] = e.candidate_id;
  o["confidence"] = std::string(confidence_name(e.confidence));
  o["detected_type"] = std::string(file_kind_name(e.detected_type));
  o["discovery"] = e.discovery;
  o["extraction_ok"] = e.extraction_ok ? J(*e.extraction_ok) : J(nullptr);
  o["name"] = e.name;
  o["original_path"] = optional_text(e.original_path);
  o["outcome"] = e.outcome ? J(std::string(recovery_outcome_text(*e.outcome))) : J(nullptr);
  o["output_path"] = optional_text(e.output_path);
  o["sha256"] = optional_text(e.sha256);
  o["size"] = e.size ? J(*e.size) : J(nullptr);
  o["validation"] = e.validation ? J(std::string(integrity_status_name(*e.validation))) : J(nullptr);
  o["validator"] = optional_text(e.validator);
  o["warnings"] = e.warnings;
  return o;
}

J report_value(const RecoveryReport& report) {
  J doc = J::object();
  J by_method = J::array();
  for (const auto& [name, count] : report.candidates_by_method) by_method.push_back(J::array({name, count}));
  doc["candidates_by_method"] = std::move(by_method);
  doc["candidates_total"] = report.candidates_total;
  J failures = J::array();
  for (const auto& [engine_id, error] : report.engine_failures) {
    failures.push_back(J::array({engine_id, json::domain_error_value(error)}));
  }
  doc["engine_failures"] = std::move(failures);
  J engines = J::array();
  for (const EngineDescriptor& e : report.engines) {
    engines.push_back(J{{"available", e.available},
                        {"detail", e.detail},
                        {"engine_id", e.engine_id},
                        {"license", e.license},
                        {"track", std::string(json::engine_track_letter(e.track))},
                        {"version", e.version}});
  }
  doc["engines"] = std::move(engines);
  doc["generated_at"] = report.generated_at;
  doc["limitations"] = report.limitations;
  doc["product"] = report.product;
  J results = J::array();
  for (const ReportEntry& e : report.results) results.push_back(entry_value(e));
  doc["results"] = std::move(results);
  J summaries = J::array();
  for (const ScanSummary& s : report.scan_summaries) {
    summaries.push_back(J{{"bytes_scanned", s.bytes_scanned},
                          {"cancelled", s.cancelled},
                          {"candidates_found", s.candidates_found},
                          {"elapsed_ms", s.elapsed_ms},
                          {"engine_id", s.engine_id},
                          {"read_errors", s.read_errors},
                          {"unstable_device", s.unstable_device},
                          {"warnings", s.warnings}});
  }
  doc["scan_summaries"] = std::move(summaries);
  doc["source"] = J{{"display", report.source.display},
                    {"filesystems", report.source.filesystems},
                    {"kind", report.source.kind},
                    {"size_bytes", report.source.size_bytes},
                    {"warnings", report.source.warnings}};
  doc["version"] = report.version;
  return doc;
}

// How many times the export chooses its two names again when another writer takes one of
// them between the choice and the naming.
constexpr int kMaxNamingAttempts = 100;

[[nodiscard]]
Result<EvidenceReportResult> build_report_v2(const app::App& app, const app::Job& recover, const app::Job& scan,
                                             const std::vector<engine::RecoveryResult>& results,
                                             const std::string& format, bool mask, const std::string& folder,
                                             const std::string& report_wanted) {
  RecoveryReport report = build_recovery_report(app, recover, scan, results);
  std::unordered_map<std::string, const engine::RecoveryResult*> by_id;
  for (const engine::RecoveryResult& r : results) by_id[r.candidate_id] = &r;

  EvidenceReportResult out;
  std::vector<Verdict> verdicts;
  std::vector<HashListRow> rows;
  // Each saved file is hashed once, on every core; the verdicts then follow in entry order.
  std::vector<const engine::RecoveryResult*> saved(report.results.size(), nullptr);
  for (size_t i = 0; i < report.results.size(); ++i) {
    const auto found = by_id.find(report.results[i].candidate_id);
    const engine::RecoveryResult* r = found == by_id.end() ? nullptr : found->second;
    if (r && r->output_path && r->extraction_ok) saved[i] = r;
  }
  std::vector<std::optional<std::string>> digests(saved.size());
  app.executor.compute([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, saved.size(), kHashFilesPerTask), [&](const auto& range) {
      std::vector<uint8_t> buffer(kFileDigestBuffer);
      for (size_t i = range.begin(); i != range.end(); ++i) {
        if (saved[i]) digests[i] = sha256_recovered_file(*saved[i]->output_path, buffer);
      }
    });
  });
  RelativePathResolver relative_paths(folder);
  for (size_t i = 0; i < report.results.size(); ++i) {
    ReportEntry& entry = report.results[i];
    const engine::RecoveryResult* r = saved[i];
    Verdict v;
    if (!r) {
      verdicts.push_back(v);
      continue;
    }
    const std::optional<std::string>& present = digests[i];
    if (!present) {
      v.status = HashStatus::Missing;
      verdicts.push_back(v);
      continue;
    }
    ++out.files_hashed;
    const bool changed = r->sha256 && !ascii_iequals(*r->sha256, *present);
    entry.sha256 = *present;
    auto relative = relative_paths.of(*r->output_path);
    if (!relative) {
      v.status = HashStatus::OutsideReportFolder;
      ++out.files_not_listed;
      verdicts.push_back(v);
      continue;
    }
    v.status = changed ? HashStatus::ChangedSinceRecovery : HashStatus::Ok;
    v.relative_path = *relative;
    // A changed file is listed with the digest the recovery recorded, so that checking the
    // list reports it instead of vouching for its present content.
    std::string listed = changed ? *r->sha256 : *present;
    for (char& c : listed) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    rows.push_back({*relative, listed});
    verdicts.push_back(v);
  }
  // Masking hides the names, original paths and output paths in the report; the relative
  // paths and the hash list stay as they are, so that the report can still check the files.
  if (mask) report = mask_recovery_report(report);

  std::sort(rows.begin(), rows.end(), [](const HashListRow& a, const HashListRow& b) {
    return a.path != b.path ? a.path < b.path : a.digest < b.digest;
  });
  std::string listed_rows;
  for (const HashListRow& row : rows) {
    if (auto line = hash_list_line(row.digest, row.path)) {
      listed_rows += *line;
      ++out.files_listed;
    }
  }

  J base = report_value(report);
  base["report_version"] = 2;
  base["hash_algorithm"] = std::string(kDigestAlgorithm);
  base["files_hashed"] = out.files_hashed;
  base["files_listed"] = out.files_listed;
  base["files_not_listed"] = out.files_not_listed;
  base["masked"] = mask;
  J& list = base["results"];
  for (size_t i = 0; i < std::min(verdicts.size(), list.size()); ++i) {
    list[i]["relative_path"] = optional_text(verdicts[i].relative_path);
    list[i]["hash_status"] = std::string(hash_status_text(verdicts[i].status));
  }

  // Both files are written under hidden partial names and named only once whole, the report
  // first and the hash list, which vouches for it, last: a run killed on the way leaves no
  // file under its final name that is empty or cut short. Each text names the final names,
  // so they are chosen first and claimed exactly; when another writer took one meanwhile,
  // the two are chosen and written again.
  for (int attempt = 0; attempt < kMaxNamingAttempts; ++attempt) {
    VL_TRY(auto hash_list_out, safety::PendingOutput::create(folder, std::string(kHashListName)));
    VL_TRY(auto report_out, safety::PendingOutput::create(folder, report_wanted));
    const std::string hash_list_file = hash_list_out.next_free_name();
    const std::string report_file = report_out.next_free_name();
    const std::string hash_list_name = path_to_text(hash_list_file);
    const std::string report_name = path_to_text(report_file);
    if (!hash_list_line(std::string(64, '0'), report_name)) {
      return fail(ErrorKind::InvalidData, std::string(codes::kReportV2UnsafeName));
    }

    J doc = base;
    doc["manifest"] = hash_list_name;
    doc["report_file"] = report_name;
    make_valid_utf8(doc);
    out.digest = compute_report_digest(doc);
    doc[std::string(kReportDigestKey)] = report_digest_record(out.digest);

    std::string text;
    if (format == "json") {
      text = json::to_pretty(doc);
    } else {
      EvidenceHtmlExtras extras{out.digest, hash_list_name, json_for_html(doc), out.files_hashed};
      text = write_html_report(report, app::current_settings(app).language, extras);
    }
    if (auto written = report_out.write(text); !written) return fail(io_error_to_destination_error(written.error()));
    if (auto flushed = report_out.flush(); !flushed) return fail(io_error_to_destination_error(flushed.error()));
    auto report_digest = sha256_file(report_out.partial_path());
    if (!report_digest) return std::unexpected(io_error_to_destination_error(report_digest.error()));
    auto report_line = hash_list_line(*report_digest, report_name);
    if (!report_line) return fail(ErrorKind::InvalidData, std::string(codes::kReportV2UnsafeName));
    if (auto written = hash_list_out.write(listed_rows + *report_line); !written) {
      return fail(io_error_to_destination_error(written.error()));
    }
    if (auto flushed = hash_list_out.flush(); !flushed) return fail(io_error_to_destination_error(flushed.error()));

    VL_TRY(auto report_path, report_out.commit_as(report_file));
    if (!report_path) continue;
    auto hash_list_path = hash_list_out.commit_as(hash_list_file);
    if (!hash_list_path || !*hash_list_path) (void)platform::remove_file(*report_path);
    if (!hash_list_path) return std::unexpected(hash_list_path.error());
    if (!*hash_list_path) continue;
    out.report_path = path_to_text(*report_path);
    out.manifest_path = path_to_text(**hash_list_path);
    return out;
  }
  return fail(ErrorKind::DestinationInvalid, "too many name collisions");
}

}  // namespace

std::optional<std::string> sha256_recovered_file(const std::string& path, std::span<uint8_t> buffer) {
  auto fd = platform::open_read_only(path, {.follow_links = false, .nonblocking = true});
  if (!fd) return std::nullopt;
  auto info = platform::path_info(fd->get());
  if (!info || !info->is_regular()) return std::nullopt;
  auto digest = sha256_open_file(fd->get(), buffer);
  if (!digest) return std::nullopt;
  return std::move(*digest);
}

std::optional<std::string> sha256_recovered_file(const std::string& path) {
  std::vector<uint8_t> buffer(kFileDigestBuffer);
  return sha256_recovered_file(path, buffer);
}

std::string_view hash_status_text(HashStatus status) {
  switch (status) {
    case HashStatus::Ok: return "ok";
    case HashStatus::ChangedSinceRecovery: return "changed_since_recovery";
    case HashStatus::Missing: return "missing";
    case HashStatus::NotSaved: return "not_saved";
    case HashStatus::OutsideReportFolder: return "outside_report_folder";
  }
  return "not_saved";
}

void write_evidence_report_result(json::Writer& w, const EvidenceReportResult& r) {
  w.begin_object();
  w.member("reportPath", r.report_path);
  w.member("manifestPath", r.manifest_path);
  w.member("digest", r.digest);
  w.member("filesHashed", r.files_hashed);
  w.member("filesListed", r.files_listed);
  w.member("filesNotListed", r.files_not_listed);
  w.end_object();
}

bool is_safe_hash_list_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxHashListPathBytes || path.front() == '/') return false;
  if (!is_valid_utf8(path)) return false;
  for (size_t i = 0; i < path.size(); ++i) {
    const auto u = static_cast<unsigned char>(path[i]);
    if (path[i] == '\\' || path[i] == ':' || u < 0x20 || u == 0x7f) return false;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (u == 0xC2 && i + 1 < path.size() && static_cast<unsigned char>(path[i + 1]) <= 0x9F) return false;
  }
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      const std::string_view segment = path.substr(start, i - start);
      if (segment.empty() || segment == "." || segment == "..") return false;
      start = i + 1;
    }
  }
  return true;
}

std::optional<std::string> hash_list_line(std::string_view digest, std::string_view path) {
  if (!is_lower_hex_digest(digest) || !is_safe_hash_list_path(path)) return std::nullopt;
  std::string line(digest);
  line += "  ";
  line += path;
  line += '\n';
  return line;
}

RelativePathResolver::RelativePathResolver(const std::string& folder) {
  if (auto base = platform::resolve_path(folder)) base_ = fsys::path(*base);
}

std::optional<std::string> RelativePathResolver::of(const std::string& file) {
  if (!base_) return std::nullopt;
  const fsys::path f(file);
  const fsys::path name = f.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // Files of one recovery share a few folders: each is resolved once.
  const std::string parent_text = f.has_parent_path() ? f.parent_path().string() : std::string(".");
  auto cached = parents_.find(parent_text);
  if (cached == parents_.end()) {
    auto parent = platform::resolve_path(parent_text);
    cached = parents_.emplace(parent_text, parent ? std::optional<fsys::path>(*parent) : std::nullopt).first;
  }
  if (!cached->second) return std::nullopt;
  const fsys::path full = *cached->second / name;
  auto b = base_->begin();
  auto it = full.begin();
  for (; b != base_->end(); ++b, ++it) {
    if (b->empty()) continue;
    if (it == full.end() || *it != *b) return std::nullopt;
  }
  std::string relative;
  for (; it != full.end(); ++it) {
    const std::string part = it->string();
    if (part.empty() || part == "." || part == ".." || part == "/" || !is_valid_utf8(part)) return std::nullopt;
    if (!relative.empty()) relative += '/';
    relative += part;
  }
  if (!is_safe_hash_list_path(relative)) return std::nullopt;
  return relative;
}

std::string json_for_html(const nlohmann::json& value) {
  const std::string compact = canonical_json(value);
  std::string out;
  out.reserve(compact.size());
  for (char ch : compact) {
    if (ch == '<') out += "\\u003c";
    else if (ch == '>') out += "\\u003e";
    else if (ch == '&') out += "\\u0026";
    else out += ch;
  }
  return out;
}

Result<EvidenceReportResult> export_report_v2_core(const app::App& app, const std::string& job_id,
                                                   const std::string& format, const std::string& dest_path,
                                                   bool mask_paths) {
  if (format != "json" && format != "html") return fail(ErrorKind::InvalidData, std::string(codes::kReportV2Format));
  VL_TRY(auto job, app::find_job(app, job_id));
  if (job->kind != app::JobKind::Recover) {
    return fail(ErrorKind::InvalidData, std::string(codes::kReportV2RecoverOnly));
  }
  const app::JobStatus status = app::job_status_snapshot(*job);
  if (status.state == app::JobState::Running) return fail(ErrorKind::InvalidData, std::string(codes::kReportV2Running));
  app::JobPtr scan = job;
  if (status.parent_job) {
    VL_TRY(auto parent, app::find_job(app, *status.parent_job));
    scan = parent;
  }
  const std::vector<engine::RecoveryResult> results = status.results.value_or(std::vector<engine::RecoveryResult>{});
  const std::string folder = parent_folder_of(dest_path);
  VL_TRY_STATUS(app::check_output_folder(app, folder, job->source_path,
                                         {.on_source_message = codes::kReportOnSourceVolume}));
  std::string name = path_to_text(destination_name(dest_path));
  if (name.empty()) name = "report." + format;
  name = app::ensure_extension(name, format);

  // What a killed export left in the folder goes first.
  (void)safety::clean_partial_leftovers(folder, safety::LeftoverScope::Folder);
  return build_report_v2(app, *job, *scan, results, format, mask_paths, folder, name);
}

}  // namespace vl::reporting
