// Entry points whose bodies are still to come.
#include "engine/copy_out.h"
#include "engine/native/carve.h"
#include "engine/native/meta.h"
#include "engine/runner.h"

namespace vl::engine {

// The text and the number go through different hash functions and are joined by XOR, so equal
// pairs give equal hashes, as a hash table needs. Different pairs may still collide, and the
// table's equality test has to tell them apart.
size_t MergeTextKeyHash::operator()(const std::pair<std::string, uint64_t>& key) const {
  return std::hash<std::string>{}(key.first) ^ SeededHash{}(key.second);
}
size_t MergeIdHash::operator()(const std::string& key) const { return std::hash<std::string>{}(key); }

// Appends without comparing, so two equal candidates stay two entries. The index is read after the
// push: with three candidates already held, the new one lands at index 3, and that is what the
// outcome carries along with false for "not merged".
MergeOutcome merge_engine_candidates(MergedCandidates& set, RecoveryCandidate candidate) {
  set.candidates.push_back(std::move(candidate));
  return MergeOutcome{false, set.candidates.size() - 1};
}
void merge_candidate_evidence(RecoveryCandidate&, RecoveryCandidate) {}
void index_candidate(MergedCandidates&, size_t) {}
// Without a key, candidates cannot be matched by their location.
std::optional<uint64_t> candidate_location_key(const RecoveryCandidate&) { return std::nullopt; }
// Ranks tie for all discovery methods, so comparing them prefers neither side.
int discovery_rank(DiscoveryMethod) { return 0; }

// The result is a default one: no engine is started and the sink receives nothing.
HybridScanResult run_engines_isolated(const EngineRegistry&, bool, const BlockSource&, const ScanOptions&,
                                      ProgressSink&, const CancelFlag&, const MergedCandidateSink&) {
  return {};
}
HybridScanResult run_engine_list(std::span<const EnginePtr>, const BlockSource&, const ScanOptions&, ProgressSink&,
                                 const CancelFlag&, const MergedCandidateSink&) {
  return {};
}
ProbeReport probe_with_all_engines(const EngineRegistry&, const BlockSource&, const ScanOptions&, const CancelFlag&) {
  return {};
}
// Leaves the cursor where it was; the null already ends a loop that asks for adapters until none
// is left.
EnginePtr next_usable_adapter(const EngineRegistry&, size_t&, const BlockSource&, const ScanOptions&,
                              const CancelFlag&) {
  return nullptr;
}
// An empty optional means that no report exists, which is different from a report with status
// Unknown.
std::optional<ValidationReport> validate_isolated(const StructureValidator&, std::span<const uint8_t>, FileKind,
                                                  const CancelFlag&) {
  return std::nullopt;
}
std::optional<ValidationReport> validate_isolated(const MediaProbe&, const std::string&, FileKind, const CancelFlag&) {
  return std::nullopt;
}
ValidationReport independent_report(std::string issue) {
  return ValidationReport{"independent", {std::move(issue)}, IntegrityStatus::Unknown};
}
ValidationReport validator_failure_report() { return independent_report(std::string(kValidatorPanicked)); }

std::string_view output_layout_name(OutputLayout) { return "original"; }
std::optional<OutputLayout> output_layout_from_name(std::string_view) { return std::nullopt; }
// Reads and writes nothing. The id is copied so that the caller can match the error to its
// candidate.
RecoveryResult copy_out_candidate(const RecoverContext&, const BlockSource&, const RecoveryCandidate& candidate,
                                  const std::string&, const CancelFlag&) {
  RecoveryResult r;
  r.candidate_id = candidate.candidate_id;
  r.error = ErrorKind::NotSupported;
  return r;
}
std::string candidate_output_path(const RecoveryCandidate&) { return {}; }
std::string candidate_output_path_by_layout(const RecoveryCandidate&, OutputLayout) { return {}; }
void write_recovery_result(json::Writer&, const RecoveryResult&) {}
void write_validation_report(json::Writer&, const ValidationReport&) {}

namespace native {

EnginePtr make_meta_engine(std::vector<fs::FileSystemDriverPtr>) { return nullptr; }
EnginePtr make_meta_engine() { return nullptr; }
std::vector<ByteRange> partition_gaps(std::vector<storage::PartitionEntry>, uint64_t) { return {}; }
EnginePtr make_carve_engine(std::optional<carving::CarveOptions>) { return nullptr; }
// The options depend on the scan mode alone; the catalog passed in has no effect on them.
carving::CarveOptions native_carve_options(ScanMode mode, carving::SignatureCatalog) {
  return carving::default_carve_options(mode);
}
// Rejects all input, the empty span included.
bool validate_carved_bytes(std::span<const uint8_t>) { return false; }

}  // namespace native
}  // namespace vl::engine
