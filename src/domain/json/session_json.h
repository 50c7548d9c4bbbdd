// The session file: one scan written as compact JSON and read back, streamed both ways
// so that a session of millions of candidates never needs a document tree.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "domain/candidate_store.h"
#include "domain/error.h"
#include "domain/json/reader.h"
#include "domain/json/writer.h"
#include "domain/session.h"

namespace vl::json {

// Writes the session into a writer (compact, or streaming through the writer's sink).
void write_session(Writer& w, const Session& session);
// The compact text of a session. Texts that are not valid UTF-8 are written with U+FFFD,
// so writing cannot fail.
std::string write_session(const Session& session);
// Streams the compact text to `sink` in pieces; fails with the sink's first failure.
[[nodiscard]] Status write_session(const Session& session, const Sink& sink);
// The same with the candidates taken from `candidates` in place of session.candidates.
[[nodiscard]] Status write_session(const Session& session, const CandidateList& candidates, const Sink& sink);

// Reads one session value from a reader (object or array form).
bool read_session(Reader& r, Session& out);
// Reads the complete contents of a session file; a refusal is InvalidData with the message.
[[nodiscard]] Result<Session> read_session(std::string_view bytes);
// Reads a session text that arrives in pieces.
[[nodiscard]] Result<Session> read_session(Input& input);
// Reads a session text that arrives in pieces, handing each candidate to `sink` as soon as it
// is read; the returned session's candidate list stays empty.
using CandidateSink = std::function<void(RecoveryCandidate&&)>;
[[nodiscard]] Result<Session> read_session(Input& input, const CandidateSink& sink);

}  // namespace vl::json
