/*
 * Turns a session into compact JSON and back. Reading goes through one field table,
 * kSessionFields, whose entries fill a SessionTarget; its optional sink decides whether candidates
 * are collected in the session or handed on one at a time. Writing goes through
 * write_session_with, which takes the candidates apart from the session, so stored and separately
 * supplied lists share one path. The public overloads differ in where text comes from or goes to,
 * and those that own their Reader or Writer also finish it.
 */
#include "domain/json/session_json.h"

#include <array>

#include "domain/json/raid_json.h"
#include "domain/json/record.h"
#include "domain/json/records_json.h"

namespace vl::json {

namespace {

// What a read fills: the session, and where the candidates go when they are handed on one
// by one instead of being collected in the session.
struct SessionTarget {
  Session& s;
  const CandidateSink* sink = nullptr;
};

// With no sink the whole list is read into the session. Otherwise the array is walked here,
// holding one candidate at a time.
bool read_candidates(Reader& r, SessionTarget& t) {
  if (t.sink == nullptr) return read_candidate_list(r, t.s.candidates);
  if (r.peek() != Token::Array) return r.invalid_type("a sequence");
  if (!r.begin_array()) return false;
  t.s.candidates.clear();
  bool done = false;
  while (r.next_element(done) && !done) {
    // Fresh for each element, so nothing of the previous, moved-out candidate carries over.
    RecoveryCandidate c;
    if (!read_recovery_candidate(r, c)) return false;
    (*t.sink)(std::move(c));
  }
  // The loop ends both at the closing bracket and on a read error; only the reader's state tells
  // them apart.
  return r.ok();
}

// The names must match the keys in write_session_with, and the size must match the count in
// kSessionShape's text.
const std::array<Field<SessionTarget>, 8> kSessionFields = {{
    {"version", Presence::Required, [](Reader& r, SessionTarget& t) { return r.read_u32(t.s.version); }},
    {"source_path", Presence::Required, [](Reader& r, SessionTarget& t) { return r.read_text(t.s.source_path); }},
    {"source_len", Presence::Required, [](Reader& r, SessionTarget& t) { return r.read_u64(t.s.source_len); }},
    {"source_head_sha", Presence::Required,
     [](Reader& r, SessionTarget& t) { return r.read_text(t.s.source_head_sha); }},
    {"saved_at", Presence::Required, [](Reader& r, SessionTarget& t) { return r.read_i64(t.s.saved_at); }},
    {"summaries", Presence::Required,
     [](Reader& r, SessionTarget& t) { return read_scan_summaries(r, t.s.summaries); }},
    {"candidates", Presence::Required, read_candidates},
    {"virtual_source", Presence::Defaulted,
     [](Reader& r, SessionTarget& t) {
       bool is_null = false;
       if (!r.take_null(is_null)) return false;
       // An explicit null clears the optional; any other value is read in place into a newly
       // created config.
       if (is_null) {
         t.s.virtual_source.reset();
         return true;
       }
       return read_raid_config(r, t.s.virtual_source.emplace());
     }},
}};
constexpr RecordShape kSessionShape{"struct Session", "struct Session with 8 elements"};

[[nodiscard]] Result<Session> finish_read(Reader& r) {
  Session session;
  if (!read_session(r, session) || !r.finish()) return fail(r.domain_error());
  return session;
}

// A close estimate of the compact text's size: member names and punctuation plus the
// lengths of the texts, so that the text is built in one allocation instead of doubling.
size_t estimated_size(const Session& s) {
  size_t n = 256 + s.source_path.size() + s.source_head_sha.size() + s.summaries.size() * 256;
  auto opt = [](const std::optional<std::string>& t) { return t ? t->size() : 0; };
  for (const auto& c : s.candidates) {
    // Inline data counts four characters a byte, the longest case being three digits and a comma
    // ("255,").
    n += 480 + c.candidate_id.size() + c.source_target_id.size() + opt(c.original_path) +
         opt(c.original_name) + opt(c.staged_path) + c.engine_id.size() + opt(c.head_hash) +
         opt(c.suggested_name) + c.source_extents.size() * 80 +
         (c.inline_data ? c.inline_data->size() * 4 : 0);
    // The 3 covers two quotes and a comma: a 10-byte reason counts 13. Escapes are not counted, so
    // a text full of them can still outgrow the estimate.
    for (const auto& t : c.confidence_reasons) n += t.size() + 3;
    for (const auto& t : c.warnings) n += t.size() + 3;
    for (const auto& src : c.sources) n += 70 + src.engine_id.size() + src.native_ref.size();
  }
  return n;
}

}  // namespace

namespace {

// Takes candidates only from the parameter; s.candidates is ignored here.
void write_session_with(Writer& w, const Session& s, const CandidateList& candidates) {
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
  for (size_t i = 0; i < candidates.size(); ++i) write_recovery_candidate(w, candidates[i]);
  w.end_array();
  // Without a virtual source the key is left out, not written as null.
  if (s.virtual_source) {
    w.key("virtual_source");
    write_raid_config(w, *s.virtual_source);
  }
  w.end_object();
}

}  // namespace

void write_session(Writer& w, const Session& s) { write_session_with(w, s, CandidateList(s.candidates)); }

std::string write_session(const Session& session) {
  Writer w(Style::Compact);
  w.reserve(estimated_size(session));
  write_session(w, session);
  return w.take();
}

Status write_session(const Session& session, const Sink& sink) {
  Writer w(Style::Compact, sink);
  write_session(w, session);
  // Hands over what is still buffered: a session below the flush threshold of 1 MiB reaches the
  // sink only here, in one piece.
  return w.finish();
}

Status write_session(const Session& session, const CandidateList& candidates, const Sink& sink) {
  Writer w(Style::Compact, sink);
  write_session_with(w, session, candidates);
  return w.finish();
}

bool read_session(Reader& r, Session& out) {
  // Drops whatever the caller's object held. After a failed read it may be partly filled.
  out = Session{};
  SessionTarget target{out};
  return read_record(r, target, kSessionShape, kSessionFields);
}

Result<Session> read_session(Input& input, const CandidateSink& sink) {
  Reader r(input);
  Session session;
  SessionTarget target{session, &sink};
  // Candidates reach the sink before the rest of the text is checked, so a failed result can
  // follow candidates already delivered.
  if (!read_record(r, target, kSessionShape, kSessionFields) || !r.finish()) return fail(r.domain_error());
  return session;
}

Result<Session> read_session(std::string_view bytes) {
  Reader r(bytes);
  return finish_read(r);
}

Result<Session> read_session(Input& input) {
  Reader r(input);
  return finish_read(r);
}

}  // namespace vl::json
