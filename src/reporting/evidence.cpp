#include "reporting/evidence.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_pipeline.h>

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
using Digest = std::array<uint8_t, 32>;

// Rows whose files are hashed at once, at most, in batches of kHashFilesPerTask: enough for
// every core, and never the whole job's files.
constexpr size_t kHashBatchesInFlight = 64;
constexpr uint32_t kNotListed = UINT32_MAX;
// Each hashing thread's read buffer: reads of 256 KiB cost a few milliseconds a gigabyte beside
// hashing it, and most recovered files are far smaller.
constexpr size_t kHashReadBuffer = size_t{256} << 10;

// The text with <, > and & written as \u003c, \u003e and \u0026.
std::string escape_for_script(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch == '<') out += "\\u003c";
    else if (ch == '>') out += "\\u003e";
    else if (ch == '&') out += "\\u0026";
    else out += ch;
  }
  return out;
}

bool is_lower_hex_digest(std::string_view digest) {
  return digest.size() == 64 && std::all_of(digest.begin(), digest.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// 64 hex digits (checked) as bytes.
Digest digest_bytes(std::string_view hex) {
  const auto nibble = [](char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10); };
  Digest out{};
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return out;
}

// A file the hash list names: its path below the report's folder and the digest it vouches
// for (none when the digest the recovery recorded is not one the list can hold).
struct ListedFile {
  std::string path;
  std::optional<Digest> digest;
};

// What hashing learnt of one row: the state of its saved file, the digest of its present
// content, and where the hash list names it (its relative path).
struct RowFacts {
  HashStatus status = HashStatus::NotSaved;
  bool hashed = false;
  Digest present{};
  uint32_t listed = kNotListed;
};

struct HashFacts {
  std::vector<RowFacts> rows;  // one per report row, in order
  std::vector<ListedFile> listed;
  EvidenceReportResult counts;
};

bool is_saved(const ReportRow& row) { return row.result && row.result->output_path && row.result->extraction_ok; }

// Every saved file hashed once, a bounded number of them at a time on every core, the facts
// taken in row order.
HashFacts hash_saved_files(const app::App& app, const ReportRows& rows, const std::string& folder) {
  HashFacts facts;
  facts.rows.reserve(rows.count());
  RelativePathResolver relative_paths(folder);
  struct Batch {
    std::vector<ReportRow> rows;
    std::vector<std::optional<std::string>> digests;
  };
  using BatchPtr = std::shared_ptr<Batch>;
  ReportRows::Cursor cursor = rows.walk();
  tbb::enumerable_thread_specific<std::vector<uint8_t>> buffers([] { return std::vector<uint8_t>(kHashReadBuffer); });
  const auto take = [&](BatchPtr batch) {
    for (size_t i = 0; i < batch->rows.size(); ++i) {
      const ReportRow& row = batch->rows[i];
      RowFacts& f = facts.rows.emplace_back();
      if (!is_saved(row)) continue;
      const std::optional<std::string>& present = batch->digests[i];
      if (!present) {
        f.status = HashStatus::Missing;
        continue;
      }
      ++facts.counts.files_hashed;
      f.hashed = true;
      f.present = digest_bytes(*present);
      const engine::RecoveryResult& r = *row.result;
      const bool changed = r.sha256 && r.sha256->bytes != f.present;
      auto relative = relative_paths.of(*r.output_path);
      if (!relative) {
        f.status = HashStatus::OutsideReportFolder;
        ++facts.counts.files_not_listed;
        continue;
      }
      f.status = changed ? HashStatus::ChangedSinceRecovery : HashStatus::Ok;
      // A changed file is listed with the digest the recovery recorded, so that checking the
      // list reports it instead of vouching for its present content.
      f.listed = static_cast<uint32_t>(facts.listed.size());
      facts.listed.push_back({std::move(*relative), changed ? r.sha256->bytes : f.present});
    }
  };
  app.executor.compute([&] {
    tbb::parallel_pipeline(
        kHashBatchesInFlight,
        tbb::make_filter<void, BatchPtr>(tbb::filter_mode::serial_in_order, [&](tbb::flow_control& control) {
          auto batch = std::make_shared<Batch>();
          if (!cursor.next(batch->rows, kHashFilesPerTask, false)) {
            control.stop();
            return BatchPtr();
          }
          return batch;
        }) & tbb::make_filter<BatchPtr, BatchPtr>(tbb::filter_mode::parallel, [&](BatchPtr batch) {
          std::vector<uint8_t>& buffer = buffers.local();
          batch->digests.resize(batch->rows.size());
          for (size_t i = 0; i < batch->rows.size(); ++i) {
            const ReportRow& row = batch->rows[i];
            if (is_saved(row)) {
              batch->digests[i] = sha256_recovered_file(*row.result->output_path, buffer);
            }
          }
          return batch;
        }) & tbb::make_filter<BatchPtr, void>(tbb::filter_mode::serial_in_order, take));
  });
  return facts;
}

J report_head_value(const RecoveryReport& report) {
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

// A text of the report as valid UTF-8: as it is, or in its lossy form.
void text_value(json::Writer& w, std::string_view text) {
  if (is_valid_utf8(text)) w.string(text);
  else w.string(utf8_lossy(text));
}

void optional_text_value(json::Writer& w, const std::optional<std::string>& text) {
  if (text) text_value(w, *text);
  else w.null();
}

// One entry of the report's results, members in byte order of their names (as in the
// document's canonical form), with the state of its file.
void write_evidence_entry(json::Writer& w, const ReportEntry& e, const RowFacts& f, const HashFacts& facts) {
  w.begin_object();
  w.key("candidate_id");
  text_value(w, e.candidate_id);
  w.member("confidence", confidence_name(e.confidence));
  w.member("detected_type", file_kind_name(e.detected_type));
  w.key("discovery");
  w.begin_array();
  for (const std::string& d : e.discovery) text_value(w, d);
  w.end_array();
  w.key("extraction_ok");
  if (e.extraction_ok) w.boolean(*e.extraction_ok);
  else w.null();
  w.member("hash_status", hash_status_text(f.status));
  w.key("name");
  text_value(w, e.name);
  w.key("original_path");
  optional_text_value(w, e.original_path);
  w.key("outcome");
  if (e.outcome) w.string(recovery_outcome_text(*e.outcome));
  else w.null();
  w.key("output_path");
  optional_text_value(w, e.output_path);
  w.key("relative_path");
  if (f.listed != kNotListed) text_value(w, facts.listed[f.listed].path);
  else w.null();
  w.key("sha256");
  if (f.hashed) w.string(hex_lower(f.present));
  else w.null();
  w.key("size");
  if (e.size) w.uint(*e.size);
  else w.null();
  w.key("validation");
  if (e.validation) w.string(integrity_status_name(*e.validation));
  else w.null();
  w.key("validator");
  optional_text_value(w, e.validator);
  w.key("warnings");
  w.begin_array();
  for (const std::string& warning : e.warnings) text_value(w, warning);
  w.end_array();
  w.end_object();
}

// The report's rows, read again from the jobs: each entry masked when asked, with its
// present digest.
template <class Visit>
void for_each_entry(const ReportRows& rows, const HashFacts& facts, bool mask, Visit&& visit) {
  std::vector<ReportRow> batch;
  ReportRows::Cursor cursor = rows.walk();
  size_t at = 0;
  while (cursor.next(batch, kReportRowBatch)) {
    for (ReportRow& row : batch) {
      // Rows beyond those hashed cannot come (the rows are fixed), but a bound costs nothing.
      if (at >= facts.rows.size()) return;
      const RowFacts& f = facts.rows[at++];
      if (mask) mask_report_entry(row.entry);
      if (f.hashed) row.entry.sha256 = hex_lower(f.present);
      visit(row.entry, f);
    }
  }
}

// The document: the head's members and the results between them, in byte order of the names.
void write_document(json::Writer& w, const J& head, const ReportRows& rows, const HashFacts& facts, bool mask) {
  const auto results = [&] {
    w.key("results");
    w.begin_array();
    for_each_entry(rows, facts, mask,
                   [&](const ReportEntry& e, const RowFacts& f) { write_evidence_entry(w, e, f, facts); });
    w.end_array();
  };
  w.begin_object();
  bool written = false;
  for (auto it = head.begin(); it != head.end(); ++it) {
    if (!written && it.key() > "results") {
      results();
      written = true;
    }
    w.key(it.key());
    w.value(*it);
  }
  if (!written) results();
  w.end_object();
}

// Pieces of the report gathered up to this size before they are written.
constexpr size_t kReportPiece = size_t{1} << 20;

// How many times the export chooses its two names again when another writer takes one of
// them between the choice and the naming.
constexpr int kMaxNamingAttempts = 100;
// How many times the report is written again when the scan's candidates changed while it was
// written (the content check replaces them as it goes), before the export gives up.
constexpr int kMaxRowAttempts = 4;

// The report file's writer: the pieces go to the file and into its digest.
struct ReportSink {
  safety::PendingOutput& out;
  Sha256 digest;
  Status status;
  Status put(std::string_view piece) {
    if (!status) return status;
    digest.update(std::span(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()));
    status = out.write(piece);
    return status;
  }
};

[[nodiscard]] Result<EvidenceReportResult> build_report_v2(const app::App& app, const app::Job& recover,
                                                           const app::Job& scan, const std::string& format, bool mask,
                                                           const std::string& folder,
                                                           const std::string& report_wanted) {
  const ReportRows rows(&recover, scan);
  RecoveryReport header = build_report_header(app, recover, scan);
  const HashFacts facts = hash_saved_files(app, rows, folder);
  EvidenceReportResult out = facts.counts;
  // Masking hides the names, original paths and output paths in the report; the relative
  // paths and the hash list stay as they are, so that the report can still check the files.
  if (mask) header.source.display = std::string(kMaskedStars);

  // The hash list's rows in order of their paths (then digests).
  std::vector<uint32_t> order;
  for (uint32_t i = 0; i < facts.listed.size(); ++i) {
    const ListedFile& file = facts.listed[i];
    if (file.digest && is_safe_hash_list_path(file.path)) order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const ListedFile& x = facts.listed[a];
    const ListedFile& y = facts.listed[b];
    return x.path != y.path ? x.path < y.path : *x.digest < *y.digest;
  });
  out.files_listed = order.size();

  J head = report_head_value(header);
  head["report_version"] = 2;
  head["hash_algorithm"] = std::string(kDigestAlgorithm);
  head["files_hashed"] = out.files_hashed;
  head["files_listed"] = out.files_listed;
  head["files_not_listed"] = out.files_not_listed;
  head["masked"] = mask;
  const std::string language = format == "html" ? app::current_settings(app).language : std::string();

  // Both files are written under hidden partial names and named only once whole, the report
  // first and the hash list, which vouches for it, last: a run killed on the way leaves no
  // file under its final name that is empty or cut short. Each text names the final names,
  // so they are chosen first and claimed exactly; when another writer took one meanwhile,
  // the two are chosen and written again. The report's digest is taken over its canonical
  // form, which is written out once for it and once more as the report (the digest comes
  // before the rows): when the scan's candidates changed in between, the rows differ, and it
  // is written again.
  int row_attempts = 0;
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

    J doc = head;
    doc["manifest"] = hash_list_name;
    doc["report_file"] = report_name;
    make_valid_utf8(doc);
    const uint64_t version = rows.candidates_version();
    {
      Sha256 canonical;
      json::Writer w(
          json::Style::Compact,
          [&canonical](std::string_view piece) -> Status {
            canonical.update(std::span(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()));
            return {};
          },
          kReportPiece);
      write_document(w, doc, rows, facts, mask);
      (void)w.finish();
      out.digest = hex_lower(canonical.digest());
    }
    doc[std::string(kReportDigestKey)] = report_digest_record(out.digest);

    ReportSink sink{report_out, Sha256(), {}};
    const auto put = [&sink](std::string_view piece) { return sink.put(piece); };
    if (format == "json") {
      json::Writer w(json::Style::Pretty, put, kReportPiece);
      write_document(w, doc, rows, facts, mask);
      (void)w.finish();
    } else {
      const HtmlReportPieces html(language, true);
      std::string text = html.head(header, rows.count());
      for_each_entry(rows, facts, mask, [&](const ReportEntry& e, const RowFacts&) {
        html.append_row(text, e);
        if (text.size() >= kReportPiece) {
          (void)put(text);
          text.clear();
        }
      });
      const EvidenceHtmlExtras extras{out.digest, hash_list_name, {}, out.files_hashed};
      text += html.after_rows(&extras);
      (void)put(text);
      // The document again, compact, as the page's data: safe inside its script element.
      json::Writer w(
          json::Style::Compact, [&put](std::string_view piece) { return put(escape_for_script(piece)); }, kReportPiece);
      write_document(w, doc, rows, facts, mask);
      (void)w.finish();
      (void)put(html.end());
    }
    if (!sink.status) return fail(io_error_to_destination_error(sink.status.error()));
    if (rows.candidates_version() != version) {
      if (++row_attempts >= kMaxRowAttempts) return fail(ErrorKind::InvalidData, std::string(codes::kReportV2Running));
      --attempt;
      continue;
    }
    if (auto flushed = report_out.flush(); !flushed) return fail(io_error_to_destination_error(flushed.error()));
    auto report_line = hash_list_line(hex_lower(sink.digest.digest()), report_name);
    if (!report_line) return fail(ErrorKind::InvalidData, std::string(codes::kReportV2UnsafeName));
    std::string list;
    Status listed;
    for (const uint32_t i : order) {
      const ListedFile& file = facts.listed[i];
      if (auto line = hash_list_line(hex_lower(*file.digest), file.path)) list += *line;
      if (list.size() >= kReportPiece) {
        if (listed) listed = hash_list_out.write(list);
        list.clear();
      }
    }
    list += *report_line;
    if (listed) listed = hash_list_out.write(list);
    if (!listed) return fail(io_error_to_destination_error(listed.error()));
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

// Opening without blocking keeps a named pipe put in the file's place from stalling the export.
// The type is checked on the open descriptor, so the check and the read concern the same file even
// if the path is replaced in between.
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
  // Reached only by a value outside the enumeration.
  return "not_saved";
}

// Writes the summary of an export with camelCase keys, unlike the snake_case keys of the report.
// The digest member is the canonical report digest, not the file hash that stands in the list.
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

// Accepts only a plain relative path with / as separator, so that a line of the hash list can
// neither be broken up by control characters nor point outside the folder.
bool is_safe_hash_list_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxHashListPathBytes || path.front() == '/') return false;
  // Comes before the byte loop, which relies on it: in valid UTF-8 the byte C2 is a lead byte with
  // a continuation byte of 80 to BF after it, so testing the upper bound is enough.
  if (!is_valid_utf8(path)) return false;
  for (size_t i = 0; i < path.size(); ++i) {
    const auto u = static_cast<unsigned char>(path[i]);
    if (path[i] == '\\' || path[i] == ':' || u < 0x20 || u == 0x7f) return false;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (u == 0xC2 && i + 1 < path.size() && static_cast<unsigned char>(path[i + 1]) <= 0x9F) return false;
  }
  size_t start = 0;
  // Runs one step past the end so that the last segment is checked too. Thus "a/" fails on its
  // empty last segment, "a//b" on its middle one and "a/../b" on the two dots.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      const std::string_view segment = path.substr(start, i - start);
      if (segment.empty() || segment == "." || segment == "..") return false;
      start = i + 1;
    }
  }
  return true;
}

// Two spaces separate digest and path, the layout that sha256sum reads. Callers must handle
// nullopt: build_report_v2 skips a file's row but gives up on the export if the report's own name
// is refused.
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

std::string json_for_html(const nlohmann::json& value) { return escape_for_script(canonical_json(value)); }

Result<EvidenceReportResult> export_report_v2_core(const app::App& app, const std::string& job_id,
                                                   const std::string& format, const std::string& dest_path,
                                                   bool mask_paths) {
  if (format != "json" && format != "html") return fail(ErrorKind::InvalidData, std::string(codes::kReportV2Format));
  VL_TRY(auto job, app::find_job(app, job_id));
  if (job->kind != app::JobKind::Recover) {
    return fail(ErrorKind::InvalidData, std::string(codes::kReportV2RecoverOnly));
  }
  std::optional<std::string> parent_job;
  {
    std::lock_guard lock(job->status_mutex);
    if (job->status.state == app::JobState::Running) {
      return fail(ErrorKind::InvalidData, std::string(codes::kReportV2Running));
    }
    parent_job = job->status.parent_job;
  }
  app::JobPtr scan = job;
  if (parent_job) {
    VL_TRY(auto parent, app::find_job(app, *parent_job));
    scan = parent;
  }
  const std::string folder = parent_folder_of(dest_path);
  VL_TRY_STATUS(app::check_output_folder(app, folder, job->source_path,
                                         {.on_source_message = codes::kReportOnSourceVolume}));
  std::string name = path_to_text(destination_name(dest_path));
  if (name.empty()) name = "report." + format;
  name = app::ensure_extension(name, format);

  // What a killed export left in the folder goes first.
  (void)safety::clean_partial_leftovers(folder, safety::LeftoverScope::Folder);
  return build_report_v2(app, *job, *scan, format, mask_paths, folder, name);
}

}  // namespace vl::reporting
