/*
 * Turns the result structs into JSON through a streaming writer. Each public function writes one
 * complete value and closes every object and array it opens, so a caller can place it after a key
 * or inside an array. Nothing is computed, sorted or checked here: values go out as the structs
 * hold them. The key names are literals, so renaming a C++ field leaves the reply unchanged.
 */
#include "app/results/results_json.h"

#include "domain/json/records_json.h"

namespace vl::app::results {
namespace {

// Writes no key of its own, so it serves both as an array element and as the value after a key.
void write_bucket(json::Writer& w, const SummaryBucket& b) {
  w.begin_object();
  w.member("key", b.key);
  w.member("count", b.count);
  w.member("bytes", b.bytes);
  w.end_object();
}

// Writes the key as well, so it needs an open object around it. An empty list still gives the key
// with an empty array.
void write_buckets(json::Writer& w, std::string_view key, const std::vector<SummaryBucket>& buckets) {
  w.key(key);
  w.begin_array();
  for (const auto& b : buckets) write_bucket(w, b);
  w.end_array();
}

}  // namespace

void write_candidate_page(json::Writer& w, const CandidatePage& page) {
  w.begin_object();
  w.member("total", page.total);
  w.key("items");
  w.begin_array();
  for (size_t i = 0; i < page.items.size(); ++i) {
    // checks may be empty or shorter than items; an item without an entry counts as None. With
    // three items and one check, the second and third are None.
    const ContentCheckState check = i < page.checks.size() ? page.checks[i] : ContentCheckState::None;
    // None is shown by leaving "content_check" out, so a reader has to take a missing key as None.
    if (check == ContentCheckState::None)
      json::write_recovery_candidate(w, page.items[i]);
    else
      json::write_recovery_candidate(w, page.items[i], "content_check", content_check_state_name(check));
  }
  w.end_array();
  w.end_object();
}

// The reply is a bare array, without an enclosing object or a total.
void write_folder_entries(json::Writer& w, const std::vector<FolderEntry>& entries) {
  w.begin_array();
  for (const auto& e : entries) {
    w.begin_object();
    w.member("path", e.path);
    w.member("count", e.count);
    w.member("bytes", e.bytes);
    w.end_object();
  }
  w.end_array();
}

// The base64 text must already be encoded when it gets here; it is written as an ordinary string.
void write_preview_payload(json::Writer& w, const PreviewPayload& p) {
  w.begin_object();
  w.member("mime", p.mime);
  w.member("base64", p.base64);
  w.member("truncated", p.truncated);
  w.member("note", p.note);
  w.end_object();
}

void write_hex_view(json::Writer& w, const HexView& v) {
  w.begin_object();
  w.member("offset", v.offset);
  w.member("length", v.length);
  w.member("total", v.total);
  w.key("lines");
  w.begin_array();
  // The lines arrive formatted. A view past the end has none and still gives an empty array.
  for (const auto& line : v.lines) w.string(line);
  w.end_array();
  w.end_object();
}

void write_result_summary(json::Writer& w, const ResultSummary& s) {
  w.begin_object();
  w.member("total", s.total);
  w.member("bytes", s.bytes);
  write_buckets(w, "byCategory", s.by_category);
  write_buckets(w, "byConfidence", s.by_confidence);
  w.member("deleted", s.deleted);
  w.member("existing", s.existing);
  w.member("withPath", s.with_path);
  w.member("carved", s.carved);
  write_buckets(w, "timeline", s.timeline);
  w.member("undated", s.undated);
  // Key and value are written together or not at all, since a key without a value would break the
  // object. A missing key means no duplicate analysis was given; a bucket with count 0 means there
  // was one but no matching candidate is an extra.
  if (s.duplicate_extra) {
    w.key("duplicateExtra");
    write_bucket(w, *s.duplicate_extra);
  }
  w.end_object();
}

// extraCount and extraBytes come from the analysis itself and are not added up from topGroups, so
// they need not agree with the groups listed.
void write_duplicate_report(json::Writer& w, const DuplicateAnalysis& a) {
  w.begin_object();
  w.member("groups", a.groups);
  w.member("extraCount", a.extra_count);
  w.member("extraBytes", a.extra_bytes);
  w.member("examined", a.examined);
  w.member("skipped", a.skipped);
  w.member("capped", a.capped);
  w.key("topGroups");
  w.begin_array();
  for (const auto& g : a.top_groups) {
    w.begin_object();
    w.member("size", g.size);
    w.member("fileType", g.file_type);
    w.member("keep", g.keep);
    w.key("extras");
    w.begin_array();
    for (const auto& id : g.extras) w.string(id);
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

// affectedCount is a field of its own, not the length of top, so a reader should not derive one
// from the other.
void write_damage_summary(json::Writer& w, const DamageSummary& s) {
  w.begin_object();
  w.member("unreadableBytes", s.unreadable_bytes);
  w.member("affectedCount", s.affected_count);
  w.member("affectedBytes", s.affected_bytes);
  w.key("top");
  w.begin_array();
  for (const auto& f : s.top) {
    w.begin_object();
    w.member("id", f.id);
    w.member("name", f.name);
    w.member("size", f.size);
    w.member("damagedBytes", f.damaged_bytes);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

}  // namespace vl::app::results
