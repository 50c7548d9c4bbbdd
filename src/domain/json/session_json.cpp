#include "domain/json/session_json.h"

#include <array>

#include "domain/json/raid_json.h"
#include "domain/json/record.h"
#include "domain/json/records_json.h"

namespace vl::json {

namespace {

const std::array<Field<Session>, 8> kSessionFields = {{
    {"version", Presence::Required, [](Reader& r, Session& s) { return r.read_u32(s.version); }},
    {"source_path", Presence::Required, [](Reader& r, Session& s) { return r.read_text(s.source_path); }},
    {"source_len", Presence::Required, [](Reader& r, Session& s) { return r.read_u64(s.source_len); }},
    {"source_head_sha", Presence::Required,
     [](Reader& r, Session& s) { return r.read_text(s.source_head_sha); }},
    {"saved_at", Presence::Required, [](Reader& r, Session& s) { return r.read_i64(s.saved_at); }},
    {"summaries", Presence::Required,
     [](Reader& r, Session& s) { return read_scan_summaries(r, s.summaries); }},
    {"candidates", Presence::Required,
     [](Reader& r, Session& s) { return read_candidate_list(r, s.candidates); }},
    {"virtual_source", Presence::Defaulted,
     [](Reader& r, Session& s) {
       bool is_null = false;
       if (!r.take_null(is_null)) return false;
       if (is_null) {
         s.virtual_source.reset();
         return true;
       }
       return read_raid_config(r, s.virtual_source.emplace());
     }},
}};
constexpr RecordShape kSessionShape{"struct Session", "struct Session with 8 elements"};

Result<Session> finish_read(Reader& r) {
  Session session;
  if (!read_session(r, session) || !r.finish()) return fail(r.domain_error());
  return session;
}

}  // namespace

void write_session(Writer& w, const Session& s) {
  w.begin_object();
  w.member("version", s.version);
  w.member("source_path", s.source_path);
  w.member("source_len", s.source_len);
  w.member("source_head_sha", s.source_head_sha);
  w.member("saved_at", s.saved_at);
  w.key("summaries");
  w.begin_array();
  for (const auto& summary : s.summaries) write_scan_summary(w, summary);
  w.end_array();
  w.key("candidates");
  w.begin_array();
  for (const auto& c : s.candidates) write_recovery_candidate(w, c);
  w.end_array();
  if (s.virtual_source) {
    w.key("virtual_source");
    write_raid_config(w, *s.virtual_source);
  }
  w.end_object();
}

std::string write_session(const Session& session) {
  Writer w(Style::Compact);
  write_session(w, session);
  return w.take();
}

Status write_session(const Session& session, const Sink& sink) {
  Writer w(Style::Compact, sink);
  write_session(w, session);
  return w.finish();
}

bool read_session(Reader& r, Session& out) {
  out = Session{};
  return read_record(r, out, kSessionShape, kSessionFields);
}

Result<Session> read_session(std::string_view bytes) {
  Reader r(bytes);
  return finish_read(r);
}

Result<Session> read_session(Input& input) {
  Reader r(input);
  return finish_read(r);
}

Result<Session> read_session_file(const std::string& path) {
  auto input = FileInput::open(path);
  if (!input) return fail(input.error());
  Reader r(**input);
  auto session = finish_read(r);
  if (!(*input)->status()) return fail((*input)->status().error());
  return session;
}

}  // namespace vl::json
