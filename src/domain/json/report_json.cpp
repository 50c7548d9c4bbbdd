/*
 * Turns job reports, report entries and engine records into JSON along two routes, and reads
 * selection items back in. One route builds nlohmann::json values, whose objects sort their keys,
 * so the order of assignments there doesn't affect the output. The other drives a Writer, where
 * the order of calls is the order of the members and each key must be followed by exactly one
 * value. Surface and imaging reports exist on both routes with the same members, so a new field
 * has to be added twice. Apart from the values passed in, the functions share only constant
 * tables.
 */
#include "domain/json/report_json.h"

#include <array>
#include <cmath>

#include "domain/json/record.h"

namespace vl::json {

namespace {

using J = nlohmann::json;

// Absence and zero stay distinct: an optional holding 0 gives 0, an empty one gives null. Both
// branches are spelled as J because the conditional operator needs one common type.
J optional_u64(const std::optional<uint64_t>& v) { return v ? J(*v) : J(nullptr); }
J optional_i64(const std::optional<int64_t>& v) { return v ? J(*v) : J(nullptr); }
J optional_text(const std::optional<std::string>& v) { return v ? J(*v) : J(nullptr); }

J string_list(const std::vector<std::string>& texts) {
  // Starting from J::array() makes an empty input come out as []; a default-constructed value
  // would stay null.
  J list = J::array();
  for (const auto& t : texts) list.push_back(t);
  return list;
}

J slow_region_list(const std::vector<SlowRegion>& regions) {
  J list = J::array();
  for (const auto& r : regions) {
    // The braces make an object because each inner list is a pair that begins with a string. JSON
    // has no form for NaN or infinity, so a non-finite factor is stored as null, while the
    // region's other members are kept.
    list.push_back(J{{"offset", r.offset},
                     {"length", r.length},
                     {"blocks", r.blocks},
                     {"median_latency_us", r.median_latency_us},
                     {"factor", std::isfinite(r.factor) ? J(r.factor) : J(nullptr)}});
  }
  return list;
}

using Item = SelectionItem;
// Each row ties a member name to its presence rule and to a reader that fills one field of the
// item. The lambdas capture nothing and work only on the reader and item they are given. Only path
// and size are marked optional, and they go through the read_optional helpers.
const std::array<Field<Item>, 5> kItemFields = {{
    {"id", Presence::Required, [](Reader& r, Item& i) { return r.read_text(i.id); }},
    {"name", Presence::Required, [](Reader& r, Item& i) { return r.read_text(i.name); }},
    {"path", Presence::Optional, [](Reader& r, Item& i) { return read_optional_text(r, i.path); }},
    {"size", Presence::Optional, [](Reader& r, Item& i) { return read_optional_u64(r, i.size); }},
    {"type", Presence::Required, [](Reader& r, Item& i) { return r.read_text(i.type); }},
}};
// The element count is written out in the text, so it has to be changed by hand together with the
// size of kItemFields.
constexpr RecordShape kItemShape{"struct SelectionItem", "struct SelectionItem with 5 elements"};

}  // namespace

// An absent report becomes null, not an empty object. Nested parts are added by helpers that take
// the object by reference and set their own key, so a member name such as "heatmap" appears in the
// helper and not here.
nlohmann::json write_surface_report(const std::optional<SurfaceReport>& report) {
  if (!report) return J(nullptr);
  const SurfaceReport& s = *report;
  J o = J::object();
  write_abort_reason(o, s.abort_reason);
  o["abort_recommended"] = s.abort_recommended;
  o["block_size"] = s.block_size;
  o["blocks_read"] = s.blocks_read;
  o["blocks_total"] = s.blocks_total;
  write_latency_histogram(o, s.buckets);
  o["bytes_read"] = s.bytes_read;
  o["cancelled"] = s.cancelled;
  o["elapsed_ms"] = s.elapsed_ms;
  o["engine_id"] = s.engine_id;
  write_heatmap(o, s.heatmap);
  o["max_latency_us"] = optional_u64(s.max_latency_us);
  o["media"] = std::string(surface_media_text(s.media));
  o["median_latency_us"] = optional_u64(s.median_latency_us);
  o["notes"] = string_list(s.notes);
  o["p99_latency_us"] = optional_u64(s.p99_latency_us);
  o["recommendations"] = string_list(s.recommendations);
  write_slow_regions(o, "slow_regions", s.slow_regions);
  o["source_bytes"] = s.source_bytes;
  o["source_id"] = s.source_id;
  write_slow_regions(o, "ssd_slow_read_regions", s.ssd_slow_read_regions);
  o["stride"] = s.stride;
  o["time_limit_reached"] = s.time_limit_reached;
  write_unreadable_areas(o, s.unreadable);
  o["unreadable_blocks"] = s.unreadable_blocks;
  return o;
}

nlohmann::json write_imaging_report(const std::optional<ImagingReport>& report) {
  if (!report) return J(nullptr);
  const ImagingReport& m = *report;
  // The keys are camelCase here, unlike the surface report's, and the Writer overload below spells
  // them the same way. A missing sha256 stays in the object as null.
  return J{{"imagePath", m.imagePath},
           {"mapPath", m.mapPath},
           {"bytesTotal", m.bytesTotal},
           {"bytesCopied", m.bytesCopied},
           {"bytesUnreadable", m.bytesUnreadable},
           {"bytesReverse", m.bytesReverse},
           {"resumed", m.resumed},
           {"sha256", optional_text(m.sha256)}};
}

// The result is an array, so the items keep the order in which they were passed; only the keys
// inside each one are sorted.
nlohmann::json write_recommendations(const std::vector<AdviceItem>& items) {
  J list = J::array();
  for (const auto& a : items) {
    list.push_back(J{{"key", a.key},
                     {"priority", std::string(advice_priority_text(a.priority))},
                     {"reasons", string_list(a.reasons)}});
  }
  return list;
}

// Takes the whole history, one object per row in the given order, and gives [] when there are no
// rows. Duration and the three file counts are null when absent, so a reader can tell "not
// recorded" from 0.
nlohmann::json write_history_row(const std::vector<HistoryRow>& rows) {
  J list = J::array();
  for (const auto& h : rows) {
    J o = J::object();
    o["candidates_found"] = h.candidates_found;
    o["duration_seconds"] = optional_i64(h.duration_seconds);
    o["error"] = h.error;
    o["files_failed"] = optional_u64(h.files_failed);
    o["files_saved"] = optional_u64(h.files_saved);
    o["files_verified"] = optional_u64(h.files_verified);
    o["finished_at"] = h.finished_at;
    o["job_id"] = h.job_id;
    o["kind"] = h.kind;
    o["origin"] = h.origin;
    o["parent_job"] = h.parent_job;
    o["source"] = h.source;
    o["started_at"] = h.started_at;
    o["state"] = h.state;
    o["warnings"] = h.warnings;
    // Moving hands the finished object to the list without a deep copy; o is made anew for the
    // next row.
    list.push_back(std::move(o));
  }
  return list;
}

nlohmann::json write_count_map(const std::map<std::string, uint64_t>& counts) {
  // An empty map gives {} and not null, because the value starts as an object.
  J o = J::object();
  for (const auto& [k, v] : counts) o[k] = v;
  return o;
}

nlohmann::json json_str_list(const std::vector<std::string>& texts) { return string_list(texts); }

// The text becomes a JSON string and is not parsed: the text null gives "null" in quotes. The copy
// means the value does not depend on the caller's buffer.
nlohmann::json json_str_value(std::string_view text) { return J(std::string(text)); }

// Items are collected in a local list and moved to out only once the whole array has been read. On
// failure out keeps its earlier contents; on success they are replaced, not appended to.
bool read_selection_items(Reader& r, std::vector<SelectionItem>& out) {
  std::vector<SelectionItem> items;
  if (!read_list(r, items, [](Reader& rr, Item& i) { return read_record(rr, i, kItemShape, kItemFields); }))
    return false;
  out = std::move(items);
  return true;
}

std::string_view engine_track_letter(EngineTrack track) {
  switch (track) {
    case EngineTrack::A: return "A";
    case EngineTrack::B: return "B";
    // Every value other than A and B ends up here, so a track added to the enumeration would be
    // reported as "C" until it gets its own case. The returned views point at literals and stay
    // valid for the whole run.
    default: return "C";
  }
}

// Findings are not merged: two sources with the same engine and method give the same text twice. A
// candidate without sources gives an empty list.
std::vector<std::string> discovery_texts(const RecoveryCandidate& candidate) {
  std::vector<std::string> texts;
  texts.reserve(candidate.sources.size());
  for (const auto& s : candidate.sources)
    texts.push_back(s.engine_id + ":" + std::string(discovery_method_name(s.method)));
  return texts;
}

void write_candidates_by_method(nlohmann::json& document, const std::vector<MethodCount>& counts) {
  J list = J::array();
  // Each count becomes a two-element array, so a name "x" with count 3 is written as ["x",3]. An
  // array of pairs keeps the order of counts, which an object with sorted keys would lose.
  for (const auto& [name, count] : counts) list.push_back(J::array({J(name), J(count)}));
  document["candidates_by_method"] = std::move(list);
}

void write_latency_histogram(nlohmann::json& document, const LatencyBuckets& b) {
  // The keys sort as text, not by latency: "lt_150ms" comes before "lt_20ms", and "lt_50ms" before
  // "lt_5ms". Consumers should look buckets up by name and not by position.
  document["buckets"] = J{{"lt_5ms", b.lt_5ms},     {"lt_20ms", b.lt_20ms},   {"lt_50ms", b.lt_50ms},
                          {"lt_150ms", b.lt_150ms}, {"lt_500ms", b.lt_500ms}, {"ge_500ms", b.ge_500ms},
                          {"error", b.error}};
}

// The member name is a parameter because write_surface_report stores two separate region lists in
// the same form. An existing value under that name is overwritten.
void write_slow_regions(nlohmann::json& document, std::string_view member,
                        const std::vector<SlowRegion>& regions) {
  document[std::string(member)] = slow_region_list(regions);
}

void write_unreadable_areas(nlohmann::json& document, const std::vector<UnreadableArea>& areas) {
  J list = J::array();
  for (const auto& a : areas) list.push_back(J{{"offset", a.offset}, {"length", a.length}});
  document["unreadable"] = std::move(list);
}

void write_heatmap(nlohmann::json& document, const std::vector<uint8_t>& cells) {
  J list = J::array();
  // A cell is stored as a number from 0 to 255, not as a character: 65 is written as 65 and not
  // "A".
  for (uint8_t c : cells) list.push_back(c);
  document["heatmap"] = std::move(list);
}

// The member is set even without a reason, as null, which also clears a reason stored there
// earlier.
void write_abort_reason(nlohmann::json& document, const std::optional<SurfaceAbort>& reason) {
  document["abort_reason"] = reason ? J(std::string(surface_abort_text(*reason))) : J(nullptr);
}

namespace {

// Writer counterpart of optional_u64: the key is written in both cases, so one of the two branches
// must supply its value.
void optional_uint(Writer& w, std::string_view name, const std::optional<uint64_t>& v) {
  w.key(name);
  if (v)
    w.uint(*v);
  else
    w.null();
}

void text_list(Writer& w, std::string_view name, const std::vector<std::string>& texts) {
  w.key(name);
  w.begin_array();
  for (const auto& t : texts) w.string(t);
  w.end_array();
}

// Must match slow_region_list in members and in the null for a non-finite factor; here they appear
// in call order, starting with offset.
void slow_regions(Writer& w, std::string_view name, const std::vector<SlowRegion>& regions) {
  w.key(name);
  w.begin_array();
  for (const auto& r : regions) {
    w.begin_object();
    w.member("offset", r.offset);
    w.member("length", r.length);
    w.member("blocks", r.blocks);
    w.member("median_latency_us", r.median_latency_us);
    w.key("factor");
    w.number(r.factor);  // null when not finite
    w.end_object();
  }
  w.end_array();
}

}  // namespace

// Takes the report itself and not an optional, so a caller with no report has to write the null
// itself. Each begin call needs its matching end, since the nested objects and arrays are opened
// and closed by hand.
void write_surface_report(Writer& w, const SurfaceReport& s) {
  w.begin_object();
  w.member("engine_id", std::string_view(s.engine_id));
  w.member("source_id", std::string_view(s.source_id));
  w.member("media", surface_media_text(s.media));
  w.member("source_bytes", s.source_bytes);
  // The braces widen block_size to the 64-bit type and allow no narrowing, so changing the field
  // to a signed type would stop the build here.
  w.member("block_size", uint64_t{s.block_size});
  w.member("blocks_total", s.blocks_total);
  w.member("stride", s.stride);
  w.member("blocks_read", s.blocks_read);
  w.member("bytes_read", s.bytes_read);
  w.key("buckets");
  w.begin_object();
  w.member("lt_5ms", s.buckets.lt_5ms);
  w.member("lt_20ms", s.buckets.lt_20ms);
  w.member("lt_50ms", s.buckets.lt_50ms);
  w.member("lt_150ms", s.buckets.lt_150ms);
  w.member("lt_500ms", s.buckets.lt_500ms);
  w.member("ge_500ms", s.buckets.ge_500ms);
  w.member("error", s.buckets.error);
  w.end_object();
  w.member("unreadable_blocks", s.unreadable_blocks);
  w.key("unreadable");
  w.begin_array();
  for (const auto& a : s.unreadable) {
    w.begin_object();
    w.member("offset", a.offset);
    w.member("length", a.length);
    w.end_object();
  }
  w.end_array();
  w.key("heatmap");
  w.byte_array(s.heatmap);
  optional_uint(w, "median_latency_us", s.median_latency_us);
  optional_uint(w, "p99_latency_us", s.p99_latency_us);
  optional_uint(w, "max_latency_us", s.max_latency_us);
  slow_regions(w, "slow_regions", s.slow_regions);
  slow_regions(w, "ssd_slow_read_regions", s.ssd_slow_read_regions);
  w.member("abort_recommended", s.abort_recommended);
  w.key("abort_reason");
  if (s.abort_reason)
    w.string(surface_abort_text(*s.abort_reason));
  else
    w.null();
  w.member("cancelled", s.cancelled);
  w.member("time_limit_reached", s.time_limit_reached);
  w.member("elapsed_ms", s.elapsed_ms);
  text_list(w, "recommendations", s.recommendations);
  text_list(w, "notes", s.notes);
  w.end_object();
}

void write_imaging_report(Writer& w, const ImagingReport& m) {
  w.begin_object();
  w.member("imagePath", std::string_view(m.imagePath));
  w.member("mapPath", std::string_view(m.mapPath));
  w.member("bytesTotal", m.bytesTotal);
  w.member("bytesCopied", m.bytesCopied);
  w.member("bytesUnreadable", m.bytesUnreadable);
  w.member("bytesReverse", m.bytesReverse);
  w.member("resumed", m.resumed);
  w.key("sha256");
  if (m.sha256)
    w.string(*m.sha256);
  else
    w.null();
  w.end_object();
}

// Most absent values are written as null so that the member stays visible; sha256 is the exception
// and is left out altogether.
void write_report_entry(Writer& w, const ReportEntry& e) {
  w.begin_object();
  w.member("candidate_id", e.candidate_id);
  w.member("name", e.name);
  w.key("original_path");
  if (e.original_path) w.string(*e.original_path);
  else w.null();
  w.member("detected_type", file_kind_name(e.detected_type));
  w.key("size");
  if (e.size) w.uint(*e.size);
  else w.null();
  w.key("discovery");
  w.begin_array();
  for (const auto& d : e.discovery) w.string(d);
  w.end_array();
  w.member("confidence", confidence_name(e.confidence));
  w.key("outcome");
  if (e.outcome) w.string(recovery_outcome_text(*e.outcome));
  else w.null();
  w.key("extraction_ok");
  // The condition tests whether a result is present, not what it is: a stored false is written as
  // false, and null means there is no result.
  if (e.extraction_ok) w.boolean(*e.extraction_ok);
  else w.null();
  w.key("validation");
  if (e.validation) w.string(integrity_status_name(*e.validation));
  else w.null();
  w.key("validator");
  if (e.validator) w.string(*e.validator);
  else w.null();
  // Key and value are written together inside the condition, because a key written on its own
  // would leave the object without a value for it.
  if (e.sha256) w.member("sha256", *e.sha256);
  w.key("output_path");
  if (e.output_path) w.string(*e.output_path);
  else w.null();
  w.key("warnings");
  w.begin_array();
  for (const auto& s : e.warnings) w.string(s);
  w.end_array();
  w.end_object();
}

// The track goes out as its letter from engine_track_letter, and detail is an array even when it
// has no lines.
void write_engine_descriptor(Writer& w, const EngineDescriptor& d) {
  w.begin_object();
  w.member("engine_id", d.engine_id);
  w.member("version", d.version);
  w.member("available", d.available);
  w.member("track", engine_track_letter(d.track));
  w.member("license", d.license);
  w.key("detail");
  w.begin_array();
  for (const auto& s : d.detail) w.string(s);
  w.end_array();
  w.end_object();
}

}  // namespace vl::json
