/*
 * Turns recovery candidates and scan summaries into JSON and back, and writes validation reports.
 * Reading is driven by tables: each row names a key, says whether it may be missing and gives the
 * function that fills one member, and read_record walks the table for the object and the array
 * form. A candidate is written either member by member through Writer or, for compact output, as
 * raw text into room computed beforehand. The candidate table, both writing routes and the room
 * computation describe the same record, so a change to one has to be carried through the others.
 */
#include "domain/json/records_json.h"

#include <array>

#include "domain/json/file_kind_json.h"
#include "domain/json/record.h"

namespace vl::json {

namespace {

// A name's index is its enumerator's value, because read_named and from_name cast the index:
// "Medium" at 2 becomes static_cast<Confidence>(2). Reordering names here without the same change
// to the enum would silently read wrong values. The same holds for the two arrays below.
constexpr std::array<std::string_view, 4> kConfidenceNames = {"Unknown", "Low", "Medium", "High"};
constexpr std::array<std::string_view, 3> kMethodNames = {"FilesystemMetadata", "SignatureCarving",
                                                          "EngineAdapter"};
constexpr std::array<std::string_view, 5> kIntegrityNames = {"NotChecked", "Validated",
                                                             "PartiallyValid", "Invalid", "Unknown"};
constexpr std::string_view kVariantIdentifier = "variant identifier";

// An absent value is written as null, so the key is still present. Members that are left out when
// absent are tested by the caller instead.
void write_optional_text(Writer& w, std::string_view name, const std::optional<std::string>& v) {
  w.key(name);
  if (v) w.string(*v);
  else w.null();
}

void write_text_list(Writer& w, std::string_view name, const std::vector<std::string>& list) {
  w.key(name);
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

// The false below rules out the empty-object spelling: "Low" and {"Low":null} are read, {"Low":{}}
// is refused. out is assigned only on success and keeps its old value otherwise.
template <typename E, size_t N>
bool read_named(Reader& r, const std::array<std::string_view, N>& names, E& out) {
  uint8_t code = 0;
  if (!read_enum(r, EnumShape{names, kVariantIdentifier, false}, code)) return false;
  out = static_cast<E>(code);
  return true;
}

// Matches a bare name without a reader, so the message carries no line and column. The comparison
// is exact: "low" does not match "Low".
template <typename E, size_t N>
[[nodiscard]] Result<E> from_name(const std::array<std::string_view, N>& names, std::string_view name) {
  for (size_t k = 0; k < N; ++k)
    if (names[k] == name) return static_cast<E>(k);
  return fail(ErrorKind::InvalidData, Reader::unknown_variant_message(name, names));
}

using C = RecoveryCandidate;
// The row order matters: the array form assigns values by position, missing keys are reported in
// this order, and the writers below emit keys in the same order, so that read_record's hint often
// finds the row without a search. An array may stop after `created`, because the four rows after
// it are Defaulted; stopping earlier is refused. A row inserted in the middle would shift the
// meaning of every later array element.
const std::array<Field<C>, 23> kCandidateFields = {{
    {"candidate_id", Presence::Required, [](Reader& r, C& c) { return r.read_text(c.candidate_id); }},
    {"source_target_id", Presence::Required,
     [](Reader& r, C& c) { return r.read_text(c.source_target_id); }},
    {"original_path", Presence::Optional,
     [](Reader& r, C& c) { return read_optional_text(r, c.original_path); }},
    {"original_name", Presence::Optional,
     [](Reader& r, C& c) { return read_optional_text(r, c.original_name); }},
    {"detected_type", Presence::Required,
     [](Reader& r, C& c) { return read_file_kind_field(r, c.detected_type); }},
    {"size_estimate", Presence::Optional,
     [](Reader& r, C& c) { return read_optional_u64(r, c.size_estimate); }},
    {"source_extents", Presence::Required,
     [](Reader& r, C& c) { return read_extent(r, c.source_extents); }},
    {"inline_data", Presence::Defaulted,
     [](Reader& r, C& c) {
       // Null and a missing key both mean no inline data, while [] gives a present but empty
       // vector. emplace() runs before the list is read, so a refusal can leave a partly filled
       // one.
       bool is_null = false;
       if (!r.take_null(is_null)) return false;
       if (is_null) {
         c.inline_data.reset();
         return true;
       }
       return read_list(r, c.inline_data.emplace(),
                        [](Reader& rr, uint8_t& b) { return rr.read_u8(b); });
     }},
    {"staged_path", Presence::Defaulted,
     [](Reader& r, C& c) { return read_optional_text(r, c.staged_path); }},
    {"discovery_method", Presence::Required,
     [](Reader& r, C& c) { return read_discovery_method(r, c.discovery_method); }},
    {"engine_id", Presence::Required, [](Reader& r, C& c) { return r.read_text(c.engine_id); }},
    {"confidence", Presence::Required, [](Reader& r, C& c) { return read_confidence(r, c.confidence); }},
    {"confidence_reasons", Presence::Required,
     [](Reader& r, C& c) { return r.read_text_list(c.confidence_reasons); }},
    {"integrity_status", Presence::Required,
     [](Reader& r, C& c) { return read_integrity_status(r, c.integrity_status); }},
    {"preview_available", Presence::Required,
     [](Reader& r, C& c) { return r.read_bool(c.preview_available); }},
    {"warnings", Presence::Required, [](Reader& r, C& c) { return r.read_text_list(c.warnings); }},
    {"is_deleted", Presence::Required, [](Reader& r, C& c) { return r.read_bool(c.is_deleted); }},
    {"modified", Presence::Optional, [](Reader& r, C& c) { return read_optional_i64(r, c.modified); }},
    {"created", Presence::Optional, [](Reader& r, C& c) { return read_optional_i64(r, c.created); }},
    {"partition_offset", Presence::Defaulted,
     [](Reader& r, C& c) { return r.read_u64(c.partition_offset); }},
    {"sources", Presence::Defaulted, [](Reader& r, C& c) { return read_candidate_source(r, c.sources); }},
    {"head_hash", Presence::Defaulted, [](Reader& r, C& c) { return read_optional_text(r, c.head_hash); }},
    {"suggested_name", Presence::Defaulted,
     [](Reader& r, C& c) { return read_optional_text(r, c.suggested_name); }},
}};
// The element count in the text is written by hand and shows up in the invalid-length refusal, so
// it has to follow the size of kCandidateFields.
constexpr RecordShape kCandidateShape{"struct RecoveryCandidate",
                                      "struct RecoveryCandidate with 23 elements"};

// Only `sparse` may be omitted: [4096,512] is read as an offset and a length with the default for
// sparse, while [4096] is refused with "invalid length 1".
const std::array<Field<Extent>, 3> kExtentFields = {{
    {"source_offset", Presence::Required,
     [](Reader& r, Extent& e) { return r.read_u64(e.source_offset); }},
    {"length", Presence::Required, [](Reader& r, Extent& e) { return r.read_u64(e.length); }},
    {"sparse", Presence::Defaulted, [](Reader& r, Extent& e) { return r.read_bool(e.sparse); }},
}};
constexpr RecordShape kExtentShape{"struct Extent", "struct Extent with 3 elements"};

const std::array<Field<CandidateSource>, 3> kSourceFields = {{
    {"engine_id", Presence::Required,
     [](Reader& r, CandidateSource& s) { return r.read_text(s.engine_id); }},
    {"method", Presence::Required,
     [](Reader& r, CandidateSource& s) { return read_discovery_method(r, s.method); }},
    {"native_ref", Presence::Required,
     [](Reader& r, CandidateSource& s) { return r.read_text(s.native_ref); }},
}};
constexpr RecordShape kSourceShape{"struct CandidateSource", "struct CandidateSource with 3 elements"};

using S = ScanSummary;
const std::array<Field<S>, 8> kSummaryFields = {{
    {"engine_id", Presence::Required, [](Reader& r, S& s) { return r.read_text(s.engine_id); }},
    {"candidates_found", Presence::Required,
     [](Reader& r, S& s) { return r.read_u64(s.candidates_found); }},
    {"bytes_scanned", Presence::Required, [](Reader& r, S& s) { return r.read_u64(s.bytes_scanned); }},
    {"read_errors", Presence::Required, [](Reader& r, S& s) { return r.read_u64(s.read_errors); }},
    {"elapsed_ms", Presence::Required, [](Reader& r, S& s) { return r.read_u64(s.elapsed_ms); }},
    {"cancelled", Presence::Required, [](Reader& r, S& s) { return r.read_bool(s.cancelled); }},
    {"warnings", Presence::Required, [](Reader& r, S& s) { return r.read_text_list(s.warnings); }},
    {"unstable_device", Presence::Required,
     [](Reader& r, S& s) { return r.read_bool(s.unstable_device); }},
}};
constexpr RecordShape kSummaryShape{"struct ScanSummary", "struct ScanSummary with 8 elements"};

}  // namespace

void write_recovery_candidate_by_fields(Writer& w, const RecoveryCandidate& c) {
  write_recovery_candidate_by_fields(w, c, {}, {});
}

// Emits the same members in the same order as the raw text route of write_recovery_candidate, so
// the two must change together. An absent optional value appears as null when its table row is
// Optional and is left out when the row is Defaulted.
void write_recovery_candidate_by_fields(Writer& w, const RecoveryCandidate& c, std::string_view extra_key,
                                        std::string_view extra_text) {
  w.begin_object();
  w.member("candidate_id", c.candidate_id);
  w.member("source_target_id", c.source_target_id);
  write_optional_text(w, "original_path", c.original_path);
  write_optional_text(w, "original_name", c.original_name);
  w.member("detected_type", file_kind_name(c.detected_type));
  w.key("size_estimate");
  if (c.size_estimate) w.uint(*c.size_estimate);
  else w.null();
  w.key("source_extents");
  w.begin_array();
  for (const Extent& e : c.source_extents) {
    w.begin_object();
    w.member("source_offset", e.source_offset);
    w.member("length", e.length);
    w.member("sparse", e.sparse);
    w.end_object();
  }
  w.end_array();
  // Tests presence, not size: an empty vector is still written, which keeps it apart from an
  // absent one when read back.
  if (c.inline_data) {
    w.key("inline_data");
    w.byte_array(*c.inline_data);
  }
  if (c.staged_path) w.member("staged_path", *c.staged_path);
  w.member("discovery_method", discovery_method_name(c.discovery_method));
  w.member("engine_id", c.engine_id);
  w.member("confidence", confidence_name(c.confidence));
  write_text_list(w, "confidence_reasons", c.confidence_reasons);
  w.member("integrity_status", integrity_status_name(c.integrity_status));
  w.member("preview_available", c.preview_available);
  write_text_list(w, "warnings", c.warnings);
  w.member("is_deleted", c.is_deleted);
  w.key("modified");
  if (c.modified) w.sint(*c.modified);
  else w.null();
  w.key("created");
  if (c.created) w.sint(*c.created);
  else w.null();
  w.member("partition_offset", c.partition_offset);
  w.key("sources");
  w.begin_array();
  for (const CandidateSource& s : c.sources) {
    w.begin_object();
    w.member("engine_id", s.engine_id);
    w.member("method", discovery_method_name(s.method));
    w.member("native_ref", s.native_ref);
    w.end_object();
  }
  w.end_array();
  if (c.head_hash) w.member("head_hash", *c.head_hash);
  if (c.suggested_name) w.member("suggested_name", *c.suggested_name);
  // The key alone decides, so an empty text is still written under it. The key must not repeat a
  // field written above, since read_record refuses a second occurrence; a key it does not know is
  // skipped.
  if (!extra_key.empty()) w.member(extra_key, extra_text);
  w.end_object();
}

namespace {

size_t text_room(std::string_view text) { return RawText::string_room(text.size()); }

// Two brackets plus one comma per text, which is one comma more than needed: three texts count 3
// where 2 are written. An empty list takes just the 2.
size_t list_room(const std::vector<std::string>& list) {
  size_t room = 2;
  for (const auto& s : list) room += text_room(s) + 1;
  return room;
}

// The keys, punctuation, booleans and nulls of a whole record take under 600 bytes; an
// extent's, without its numbers, under 50; a source entry's, without its texts, under 50.
constexpr size_t kCandidateFixedRoom = 1024;
// Two numbers, for the offset and the length. The fixed text with `false` and a separating comma
// takes 44 bytes, within the 64.
constexpr size_t kExtentRoom = 64 + 2 * RawText::kNumberRoom;
constexpr size_t kSourceFixedRoom = 64;

// The most a candidate's compact record can take.
size_t candidate_room(const RecoveryCandidate& c) {
  // Follows the raw text route value by value and tests the same optionals. A member added there
  // needs its room here, or the sum no longer bounds what is written. Nulls for absent values are
  // already in the fixed part.
  size_t room = kCandidateFixedRoom + 4 * RawText::kNumberRoom;  // size, times, partition offset
  room += text_room(c.candidate_id) + text_room(c.source_target_id) + text_room(c.engine_id);
  if (c.original_path) room += text_room(*c.original_path);
  if (c.original_name) room += text_room(*c.original_name);
  room += text_room(file_kind_name(c.detected_type)) + text_room(discovery_method_name(c.discovery_method)) +
          text_room(confidence_name(c.confidence)) + text_room(integrity_status_name(c.integrity_status));
  // Extents hold no text, so one bound fits them all; sources are summed one by one below because
  // their texts differ in length.
  room += c.source_extents.size() * kExtentRoom;
  if (c.inline_data) room += RawText::byte_array_room(c.inline_data->size());
  if (c.staged_path) room += text_room(*c.staged_path);
  room += list_room(c.confidence_reasons) + list_room(c.warnings);
  for (const CandidateSource& s : c.sources) {
    room += kSourceFixedRoom + text_room(s.engine_id) + text_room(discovery_method_name(s.method)) +
            text_room(s.native_ref);
  }
  if (c.head_hash) room += text_room(*c.head_hash);
  if (c.suggested_name) room += text_room(*c.suggested_name);
  return room;
}

void write_optional(RawText& t, const std::optional<std::string>& text) {
  if (text) t.string(*text);
  else t.null();
}

// An array of the items, each written by write_item.
template <class Item, class WriteItem>
void write_array(RawText& t, const std::vector<Item>& items, WriteItem&& write_item) {
  // RawText gets its punctuation piece by piece, so the comma goes before each item but the first;
  // an empty vector gives [].
  t.piece("[");
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) t.piece(",");
    write_item(items[i]);
  }
  t.piece("]");
}

void write_list(RawText& t, const std::vector<std::string>& list) {
  write_array(t, list, [&t](const std::string& text) { t.string(text); });
}

}  // namespace

void write_recovery_candidate(Writer& w, const RecoveryCandidate& c) { write_recovery_candidate(w, c, {}, {}); }

void write_recovery_candidate(Writer& w, const RecoveryCandidate& c, std::string_view extra_key,
                              std::string_view extra_text) {
  // The pieces below have no whitespace between tokens, which suits only a compact writer; any
  // other takes the member-by-member route with the same content.
  if (!w.compact()) {
    write_recovery_candidate_by_fields(w, c, extra_key, extra_text);
    return;
  }
  const size_t extra_room = extra_key.empty() ? 0 : 2 + text_room(extra_key) + text_room(extra_text);
  // A listing writes this record once for every file: in one piece, into room reserved once.
  w.raw_value(candidate_room(c) + extra_room, [&](RawText& t) {
    // The first member is always written, so its piece opens the object and the pieces of later
    // members can start with a comma. The quotes around a value come from t.string.
    t.piece(R"({"candidate_id":)");
    t.string(c.candidate_id);
    t.piece(R"(,"source_target_id":)");
    t.string(c.source_target_id);
    t.piece(R"(,"original_path":)");
    write_optional(t, c.original_path);
    t.piece(R"(,"original_name":)");
    write_optional(t, c.original_name);
    t.piece(R"(,"detected_type":)");
    t.string(file_kind_name(c.detected_type));
    t.piece(R"(,"size_estimate":)");
    if (c.size_estimate) t.uint(*c.size_estimate);
    else t.null();
    t.piece(R"(,"source_extents":)");
    write_array(t, c.source_extents, [&t](const Extent& e) {
      t.piece(R"({"source_offset":)");
      t.uint(e.source_offset);
      t.piece(R"(,"length":)");
      t.uint(e.length);
      t.piece(R"(,"sparse":)");
      t.boolean(e.sparse);
      t.piece("}");
    });
    // The comma belongs to the piece inside the test, so leaving the member out leaves no stray
    // comma.
    if (c.inline_data) {
      t.piece(R"(,"inline_data":)");
      t.byte_array(*c.inline_data);
    }
    if (c.staged_path) {
      t.piece(R"(,"staged_path":)");
      t.string(*c.staged_path);
    }
    t.piece(R"(,"discovery_method":)");
    t.string(discovery_method_name(c.discovery_method));
    t.piece(R"(,"engine_id":)");
    t.string(c.engine_id);
    t.piece(R"(,"confidence":)");
    t.string(confidence_name(c.confidence));
    t.piece(R"(,"confidence_reasons":)");
    write_list(t, c.confidence_reasons);
    t.piece(R"(,"integrity_status":)");
    t.string(integrity_status_name(c.integrity_status));
    t.piece(R"(,"preview_available":)");
    t.boolean(c.preview_available);
    t.piece(R"(,"warnings":)");
    write_list(t, c.warnings);
    t.piece(R"(,"is_deleted":)");
    t.boolean(c.is_deleted);
    t.piece(R"(,"modified":)");
    if (c.modified) t.sint(*c.modified);
    else t.null();
    t.piece(R"(,"created":)");
    if (c.created) t.sint(*c.created);
    else t.null();
    t.piece(R"(,"partition_offset":)");
    t.uint(c.partition_offset);
    t.piece(R"(,"sources":)");
    write_array(t, c.sources, [&t](const CandidateSource& s) {
      t.piece(R"({"engine_id":)");
      t.string(s.engine_id);
      t.piece(R"(,"method":)");
      t.string(discovery_method_name(s.method));
      t.piece(R"(,"native_ref":)");
      t.string(s.native_ref);
      t.piece("}");
    });
    if (c.head_hash) {
      t.piece(R"(,"head_hash":)");
      t.string(*c.head_hash);
    }
    if (c.suggested_name) {
      t.piece(R"(,"suggested_name":)");
      t.string(*c.suggested_name);
    }
    // This key comes from the caller and goes through t.string, unlike the fixed keys, which are
    // ready-made pieces.
    if (!extra_key.empty()) {
      t.piece(",");
      t.string(extra_key);
      t.piece(":");
      t.string(extra_text);
    }
    t.piece("}");
  });
}

// Two keys differ from the members they carry: method is written as `validator` and issues as
// `details`. Without issues, `details` is an empty array.
void write_validation_report(Writer& w, const ValidationReport& report) {
  w.begin_object();
  w.member("status", integrity_status_name(report.status));
  w.member("validator", report.method);
  w.key("details");
  w.begin_array();
  for (const auto& issue : report.issues) w.string(issue);
  w.end_array();
  w.end_object();
}

// Members that are zero, false or empty are written too, because kSummaryFields requires every key
// on reading.
void write_scan_summary(Writer& w, const ScanSummary& s) {
  w.begin_object();
  w.member("engine_id", s.engine_id);
  w.member("candidates_found", s.candidates_found);
  w.member("bytes_scanned", s.bytes_scanned);
  w.member("read_errors", s.read_errors);
  w.member("elapsed_ms", s.elapsed_ms);
  w.member("cancelled", s.cancelled);
  write_text_list(w, "warnings", s.warnings);
  w.member("unstable_device", s.unstable_device);
  w.end_object();
}

// Starts from a fresh value, so that keys missing from the text give defaults instead of what an
// earlier use left in out. After a refusal out can hold the fields read up to then.
bool read_recovery_candidate(Reader& r, RecoveryCandidate& out) {
  out = RecoveryCandidate{};
  out.is_deleted = false;  // required: always read
  return read_record(r, out, kCandidateShape, kCandidateFields);
}

bool read_candidate_list(Reader& r, std::vector<RecoveryCandidate>& out) {
  return read_list(r, out, [](Reader& rr, RecoveryCandidate& c) { return read_recovery_candidate(rr, c); });
}

// Each element is appended with its defaults and then filled, which is what lets `sparse` be left
// out.
bool read_extent(Reader& r, std::vector<Extent>& out) {
  return read_list(r, out, [](Reader& rr, Extent& e) { return read_record(rr, e, kExtentShape, kExtentFields); });
}

bool read_candidate_source(Reader& r, std::vector<CandidateSource>& out) {
  return read_list(r, out, [](Reader& rr, CandidateSource& s) {
    return read_record(rr, s, kSourceShape, kSourceFields);
  });
}

// With all eight fields Required, none of these defaults survives a successful read; after a
// refusal they remain in the fields not reached.
bool read_scan_summary(Reader& r, ScanSummary& out) {
  out = ScanSummary{};
  return read_record(r, out, kSummaryShape, kSummaryFields);
}

bool read_scan_summaries(Reader& r, std::vector<ScanSummary>& out) {
  return read_list(r, out, [](Reader& rr, ScanSummary& s) { return read_scan_summary(rr, s); });
}

// These three read a name inside a JSON text and refuse an unknown one with its position; the
// functions below take a bare name and have no position to report.
bool read_confidence(Reader& r, Confidence& out) { return read_named(r, kConfidenceNames, out); }
bool read_discovery_method(Reader& r, DiscoveryMethod& out) { return read_named(r, kMethodNames, out); }
bool read_integrity_status(Reader& r, IntegrityStatus& out) { return read_named(r, kIntegrityNames, out); }

Result<Confidence> confidence_from_name(std::string_view name) {
  return from_name<Confidence>(kConfidenceNames, name);
}
Result<IntegrityStatus> integrity_status_from_name(std::string_view name) {
  return from_name<IntegrityStatus>(kIntegrityNames, name);
}

}  // namespace vl::json
