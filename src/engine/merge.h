// The merged candidate set of a run or a job: every found file listed once, with the
// evidence of every finder united. Deterministic; depends only on arrival order. Each merge
// costs a bounded number of hash look-ups.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "domain/records.h"
#include "domain/seeded_hash.h"

namespace vl::engine {

struct MergeTextKeyHash {
  size_t operator()(const std::pair<std::string, uint64_t>& key) const;
};
struct MergeIdHash {
  size_t operator()(const std::string& key) const;
};

struct MergedCandidates {
  std::vector<RecoveryCandidate> candidates;  // first-appearance order; never removed or moved
  std::unordered_map<uint64_t, size_t, SeededHash> by_offset;
  std::unordered_map<std::pair<std::string, uint64_t>, size_t, MergeTextKeyHash> by_head_hash;
  std::unordered_map<std::pair<std::string, uint64_t>, size_t, MergeTextKeyHash> by_name;
  std::unordered_map<std::string, size_t, MergeIdHash> by_id;
  // Entries [0, keyed) are entered into by_offset, by_head_hash and by_name. While every
  // entry comes from one engine by one method, their keys can match nothing that engine
  // sends, so entering them waits for the first candidate of another engine or method.
  size_t keyed = 0;
};

struct MergeOutcome {
  bool merged = false;  // true: merged into the entry at index; false: appended there
  size_t index = 0;
};

MergeOutcome merge_engine_candidates(MergedCandidates& set, RecoveryCandidate candidate);
// Merges incoming into existing in place.
void merge_candidate_evidence(RecoveryCandidate& existing, RecoveryCandidate incoming);
// Enters the keys of the entry at index into the maps.
void index_candidate(MergedCandidates& set, size_t index);

// The source offset of the first non-sparse extent of non-zero length; none with inline data.
std::optional<uint64_t> candidate_location_key(const RecoveryCandidate& candidate);
// FilesystemMetadata 3, EngineAdapter 2, SignatureCarving 1.
int discovery_rank(DiscoveryMethod method);

}  // namespace vl::engine
