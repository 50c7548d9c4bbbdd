/*
 * Turns chosen candidates of a job into a JSON text and matches such a text back to the candidates
 * of a job. Export looks up each id, copies the candidate into an item and hands the finished text
 * to the shared export writer. Import checks size, kind of file and encoding before parsing, then
 * resolves each item by id first and by path or name plus size second. Both directions build names
 * through the same helpers, so an item exported from one job can be found in another whose ids
 * differ.
 */
#include "app/selections.h"

#include <cerrno>
#include <filesystem>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "app/job_report_export.h"
#include "app/jobs.h"
#include "app/results/candidate_filter.h"
#include "app/sessions.h"
#include "app/sources.h"
#include "domain/file_kind.h"
#include "domain/json/reader.h"
#include "domain/json/report_json.h"
#include "domain/json/writer.h"
#include "domain/kind_lookup.h"
#include "domain/text.h"
#include "platform/file_system.h"
#include "platform/output_file.h"
#include "platform/read_file.h"

namespace vl::app {
namespace {

DomainError invalid_selection() { return DomainError(ErrorKind::InvalidData, std::string(codes::kSelectionInvalid)); }

// A path made only of whitespace counts as none, so callers fall back to the file name. A path
// that has other characters is returned untrimmed.
std::optional<std::string> usable_path(const RecoveryCandidate& c) {
  if (!c.original_path) return std::nullopt;
  const auto first = c.original_path->find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return std::nullopt;
  return c.original_path;
}

SelectionItem item_of(const RecoveryCandidate& c) {
  return SelectionItem{c.candidate_id, recovered_file_name(c), usable_path(c), c.size_estimate,
                       std::string(extension_of_kind(c.detected_type))};
}

// Lowercased text, a zero byte, then the size in decimal: "Foto.JPG" with 120 gives "foto.jpg",
// zero, "120". The separator keeps "a1" with size 2 apart from "a" with size 12. An unknown size
// becomes "-", so it doesn't match a known size of 0.
std::string name_key(std::string_view text, std::optional<uint64_t> size) {
  std::string key = results::unicode_lower(text);
  key.push_back('\0');
  if (size) key += std::to_string(*size);
  else key.push_back('-');
  return key;
}

}  // namespace

// The format is written as the caller set it; read_selection_file accepts nothing but
// kSelectionFormat.
std::string write_selection_file(const SelectionFile& file) {
  json::Writer w(json::Style::Pretty);
  w.begin_object();
  w.member("format", file.format);
  w.member("created", file.created);
  w.member("source", file.source);
  w.key("items");
  w.begin_array();
  for (const SelectionItem& item : file.items) {
    w.begin_object();
    w.member("id", item.id);
    w.member("name", item.name);
    // Unknown paths and sizes are left out, not written as null or 0.
    if (item.path) w.member("path", *item.path);
    if (item.size) w.member("size", *item.size);
    w.member("type", item.type);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

Result<SelectionFile> read_selection_file(std::string_view text) {
  json::Reader r(text);
  SelectionFile out;
  bool format = false, created = false, source = false, items = false;
  if (r.peek() != json::Token::Object || !r.begin_object()) return std::unexpected(invalid_selection());
  // Members may come in any order, and unknown ones are skipped, so extra members don't make a
  // file unreadable.
  for (;;) {
    std::string_view key;
    bool done = false;
    if (!r.next_member(key, done)) return std::unexpected(invalid_selection());
    if (done) break;
    bool ok = true;
    // The chained assignment records both that the member was seen and that its value parsed; the
    // seen flags are tested after the loop.
    if (key == "format") ok = format = r.read_text(out.format);
    else if (key == "created") ok = created = r.read_i64(out.created);
    else if (key == "source") ok = source = r.read_text(out.source);
    else if (key == "items") ok = items = read_selection_items(r, out.items);
    else ok = r.skip_value();
    if (!ok) return std::unexpected(invalid_selection());
  }
  if (!r.finish() || !format || !created || !source || !items || out.format != kSelectionFormat) {
    return std::unexpected(invalid_selection());
  }
  return out;
}

Result<std::string> export_selection(const AppPtr& app, const std::string& job_id,
                                     const std::vector<std::string>& candidate_ids, const std::string& dest_path) {
  VL_TRY(auto job, find_job(*app, job_id));
  SelectionFile file;
  for (const std::string& id : candidate_ids) {
    auto c = find_job_candidate(*job, id);
    // One unknown id fails the whole export before anything is written.
    if (!c) return std::unexpected(DomainError(ErrorKind::InvalidData, "unknown candidate " + id));
    file.items.push_back(item_of(*c));
  }
  if (file.items.empty()) return std::unexpected(DomainError(ErrorKind::InvalidData, std::string(codes::kSelectionEmpty)));
  file.format = kSelectionFormat;
  file.created = unix_now_secs();
  file.source = job->source_path;
  const std::string text = write_selection_file(file);
  return write_export_file(*app, job->source_path, dest_path, "json", text);
}

Result<SelectionMatch> import_selection(const AppPtr& app, const std::string& job_id, const std::string& path) {
  VL_TRY(auto job, find_job(*app, job_id));
  const auto info = platform::path_info(path);
  if (!info) return fail(platform::source_error(info.error()));
  // Rejects an oversized file before it is read; a file of exactly the limit passes.
  if (info->size > kSelectionMaxFileBytes) {
    return std::unexpected(DomainError(ErrorKind::InvalidData, std::string(codes::kSelectionTooLarge)));
  }
  // Opening a pipe or a terminal waits for a writer that may never come; none holds a selection.
  if (info->is_stream()) return std::unexpected(invalid_selection());
  // Never past the limit, even when the file grows meanwhile.
  auto bytes = platform::read_file_capped(path, kSelectionMaxFileBytes, {.follow_links = true, .regular_only = false});
  // Growth past the limit during the read gives the same error code as the size test above.
  if (!bytes && platform::is_too_large(bytes.error())) {
    return std::unexpected(DomainError(ErrorKind::InvalidData, std::string(codes::kSelectionTooLarge)));
  }
  if (!bytes) return fail(platform::source_error(bytes.error()));
  const std::string text(bytes->begin(), bytes->end());
  // Checked before parsing, so badly encoded text is reported as a read error, not as an invalid
  // selection.
  if (!is_valid_utf8(text)) {
    return std::unexpected(DomainError(ErrorKind::SourceReadError, "stream did not contain valid UTF-8"));
  }
  VL_TRY(auto file, read_selection_file(text));

  const std::vector<RecoveryCandidate> candidates = job_candidates_snapshot(*job);
  std::unordered_map<std::string, uint64_t> size_of;
  std::unordered_map<std::string, std::string> by_name;
  size_of.reserve(candidates.size());
  for (const RecoveryCandidate& c : candidates) {
    size_of.emplace(c.candidate_id, c.size_estimate.value_or(0));
    const auto p = usable_path(c);
    // emplace keeps the first entry, so among candidates with equal keys the earliest in the
    // snapshot wins and the later ones can be reached by id only. The key prefers the path over
    // the name, as the lookup below does; the two must stay alike.
    by_name.emplace(name_key(p ? *p : recovered_file_name(c), c.size_estimate), c.candidate_id);
  }
  SelectionMatch match;
  match.source = file.source;
  std::unordered_set<std::string> taken;
  for (const SelectionItem& item : file.items) {
    std::string id;
    // An id hit wins without comparing name or size.
    if (size_of.contains(item.id)) {
      id = item.id;
    } else if (auto hit = by_name.find(name_key(item.path ? *item.path : item.name, item.size)); hit != by_name.end()) {
      id = hit->second;
      ++match.matchedByName;
    } else {
      ++match.missing;
      continue;
    }
    // Two items can resolve to one candidate, by a repeated id or by equal keys. The later one is
    // dropped here and isn't counted as missing.
    if (!taken.insert(id).second) continue;
    // Must come before the move of id below. Both branches yield an id from the snapshot, so the
    // lookup always finds an entry; an unknown size is reported as 0.
    match.sizes.push_back(size_of[id]);
    match.ids.push_back(std::move(id));
  }
  return match;
}

void write_selection_match(json::Writer& w, const SelectionMatch& match) {
  w.begin_object();
  w.key("ids");
  w.begin_array();
  for (const auto& id : match.ids) w.string(id);
  w.end_array();
  w.key("sizes");
  w.begin_array();
  for (uint64_t size : match.sizes) w.uint(size);
  w.end_array();
  w.member("matchedByName", match.matchedByName);
  w.member("missing", match.missing);
  w.member("source", match.source);
  w.end_object();
}

}  // namespace vl::app
