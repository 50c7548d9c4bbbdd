/*
 * Starts recovery records and names their enum codes. The name functions return views of string
 * literals, so callers may keep them; a value outside an enum gets a fallback name rather than an
 * error.
 */
#include "domain/records.h"

namespace vl {

RecoveryCandidate new_candidate(std::string candidate_id, std::string engine_id, FileKind kind,
                                DiscoveryMethod method) {
  RecoveryCandidate c;
  c.candidate_id = std::move(candidate_id);
  c.engine_id = std::move(engine_id);
  c.detected_type = kind;
  c.discovery_method = method;
  // Read the id and tag from c here: the parameters were moved from above and no longer hold them
  // reliably.
  c.sources.push_back(CandidateSource{c.engine_id, method, c.candidate_id});
  return c;
}

std::string_view confidence_name(Confidence c) {
  switch (c) {
    case Confidence::Unknown: return "Unknown";
    case Confidence::Low: return "Low";
    case Confidence::Medium: return "Medium";
    case Confidence::High: return "High";
  }
  return "Unknown";
}

std::string_view discovery_method_name(DiscoveryMethod m) {
  switch (m) {
    case DiscoveryMethod::FilesystemMetadata: return "FilesystemMetadata";
    case DiscoveryMethod::SignatureCarving: return "SignatureCarving";
    case DiscoveryMethod::EngineAdapter: return "EngineAdapter";
  }
  return "FilesystemMetadata";
}

std::string_view integrity_status_name(IntegrityStatus s) {
  switch (s) {
    case IntegrityStatus::NotChecked: return "NotChecked";
    case IntegrityStatus::Validated: return "Validated";
    case IntegrityStatus::PartiallyValid: return "PartiallyValid";
    case IntegrityStatus::Invalid: return "Invalid";
    case IntegrityStatus::Unknown: return "Unknown";
  }
  // A value out of range reads as Unknown, not as NotChecked, which is the starting state of a
  // candidate.
  return "Unknown";
}

}  // namespace vl
