/*
 * Turns the inspection, repair and identification records into JSON through a streaming writer.
 * Each write function emits one complete object into a writer its caller owns, so the object can
 * also be nested in a larger document. The two string functions at the end run a write function on
 * a fresh writer and return its text. Optional values come out as null instead of being left out,
 * so an object has the same keys whatever its record holds.
 */
#include "repair/json_forms.h"

#include "domain/kind_lookup.h"

namespace vl::repair {
namespace {

// Writes a single array value, so a key must already have been written when this is called inside
// an object. An empty list gives an empty array, not null.
void write_texts(json::Writer& w, const std::vector<std::string>& texts) {
  w.begin_array();
  for (const auto& t : texts) w.string(t);
  w.end_array();
}

// The callback has to close every object and array it opens, because the text is taken as soon as
// it returns.
template <typename F>
std::string compact(F&& write) {
  json::Writer w;
  write(w);
  return w.take();
}

}  // namespace

void write_inspect_report(json::Writer& w, const InspectReport& r) {
  w.begin_object();
  w.member("engine_id", r.engine_id);
  w.member("detected_type", kind_to_json(r.detected_type));
  w.member("file_size", r.file_size);
  w.member("status", integrity_status_name(r.status));
  w.key("issues");
  w.begin_array();
  for (const auto& i : r.issues) {
    w.begin_object();
    w.member("severity", issue_severity_name(i.severity));
    w.member("code", i.code);
    w.member("message", i.message);
    w.key("offset");
    // The key is already out, so both branches must write exactly one value. The test is for
    // presence, not for the number: an issue at offset 0 is written as 0, and null means it has no
    // place in the file.
    if (i.offset) w.uint(*i.offset); else w.null();
    w.end_object();
  }
  w.end_array();
  w.member("repairable", r.repairable);
  w.member("summary", r.summary);
  w.end_object();
}

void write_repair_outcome(json::Writer& w, const RepairOutcome& o) {
  w.begin_object();
  w.member("engine_id", o.engine_id);
  w.key("output_path");
  if (o.output_path) w.string(*o.output_path); else w.null();
  w.member("output_size", o.output_size);
  w.key("actions");
  write_texts(w, o.actions);
  // The state before the repair is a status name alone, while the one after it is a whole
  // validation report object.
  w.member("before", integrity_status_name(o.before));
  w.key("after");
  write_validation_report(w, o.after);
  w.member("outcome", recovery_outcome_text(o.outcome));
  w.key("outputs");
  w.begin_array();
  for (const auto& f : o.outputs) {
    w.begin_object();
    w.member("path", f.path);
    w.member("kind", f.kind);
    w.member("file_type", kind_to_json(f.file_type));
    w.member("size", f.size);
    w.key("validation");
    if (f.validation) write_validation_report(w, *f.validation); else w.null();
    w.key("details");
    write_texts(w, f.details);
    w.end_object();
  }
  w.end_array();
  w.key("salvage");
  if (o.salvage) {
    const SalvageSummary& s = *o.salvage;
    w.begin_object();
    w.member("mode", s.mode);
    w.member("sheets", s.sheets);
    w.member("rows", s.rows);
    w.member("cells", s.cells);
    w.member("paragraphs", s.paragraphs);
    w.member("characters", s.characters);
    w.member("parts_lost", s.parts_lost);
    w.key("notes");
    write_texts(w, s.notes);
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
}

void write_identify_report(json::Writer& w, const IdentifyReport& r) {
  w.begin_object();
  w.member("file_size", r.file_size);
  w.member("extension_type", kind_to_json(r.extension_kind));
  // Without a prediction the whole object is replaced by one null, so a reader tests this key
  // before looking for the label or score.
  w.key("ai");
  if (r.prediction) {
    w.begin_object();
    w.member("label", r.prediction->label);
    w.key("score");
    w.number(r.prediction->score);
    w.member("file_type", kind_to_json(r.prediction->kind));
    w.member("model", r.prediction->model);
    w.end_object();
  } else {
    w.null();
  }
  w.key("signatures");
  w.begin_array();
  for (const auto& m : r.matches) {
    w.begin_object();
    w.member("signature", m.signature);
    w.member("file_type", kind_to_json(m.file_type));
    w.member("extension", m.extension);
    w.member("length", m.length);
    w.member("confidence", confidence_name(m.confidence));
    w.member("covers_whole_input", m.covers_whole_input);
    w.key("reasons");
    write_texts(w, m.reasons);
    w.key("warnings");
    write_texts(w, m.warnings);
    w.key("suggested_name");
    if (m.suggested_name) w.string(*m.suggested_name); else w.null();
    w.end_object();
  }
  w.end_array();
  w.key("warnings");
  write_texts(w, r.warnings);
  w.end_object();
}

std::string inspect_report_json(const InspectReport& r) {
  // Capturing by reference is enough here, since the callback has run to its end before this
  // returns.
  return compact([&](json::Writer& w) { write_inspect_report(w, r); });
}
std::string repair_outcome_json(const RepairOutcome& o) {
  return compact([&](json::Writer& w) { write_repair_outcome(w, o); });
}
}  // namespace vl::repair
