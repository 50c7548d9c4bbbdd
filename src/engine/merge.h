// The merged candidate set of a run or a job: every found file listed once, with the
// evidence of every finder united. Deterministic; depends only on arrival order. Each merge
// costs a bounded number of hash look-ups.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "domain/candidate_store.h"
#include "domain/live_extents.h"
#include "domain/records.h"
#include "domain/seeded_hash.h"

namespace vl::engine {

struct MergeTextKeyHash {
  size_t operator()(const std::pair<std::string, uint64_t>& key) const;
};

// Candidate ids to the index of the entry each names (an entry keeps the ids of every
// candidate merged into it). Open addressing over one text arena: entering an id costs no
// allocation of its own, and a look-up touches one small slot unless hashes collide.
class CandidateIdIndex {
 public:
  std::optional<size_t> find(std::string_view id) const;
  // Maps id to index, replacing an earlier mapping of the same id.
  void assign(std::string_view id, size_t index);
  size_t size() const { return keys_.size(); }

 private:
  // A slot is eight bytes, so that the table stays small and a probe touches one line.
  struct Slot {
    uint32_t tag = 0;       // 32 bits of the id's hash, from which the slot's place follows
    uint32_t key = kNoKey;  // position in keys_
  };
  struct Key {
    size_t text = 0;  // where the id starts in text_; it ends where the next one starts
    size_t index = 0;
  };
  static constexpr uint32_t kNoKey = UINT32_MAX;

  // Where a probe for an id with this tag starts.
  size_t home(uint32_t tag) const;
  // The slot holding id, or the empty slot where it belongs; the table is never full.
  size_t locate(std::string_view id, uint32_t tag) const;
  std::string_view key_text(uint32_t key) const;
  void grow();

  std::vector<Slot> slots_;  // a power of two in size, at most 7/10 in use
  std::vector<Key> keys_;    // in order of entry
  std::string text_;         // every id, back to back
};

struct MergedCandidates {
  CandidateStore candidates;  // first-appearance order; never removed or moved
  std::unordered_map<uint64_t, size_t, SeededHash> by_offset;
  std::unordered_map<std::pair<std::string, uint64_t>, size_t, MergeTextKeyHash> by_head_hash;
  std::unordered_map<std::pair<std::string, uint64_t>, size_t, MergeTextKeyHash> by_name;
  CandidateIdIndex by_id;
  // Entries [0, keyed) are entered into by_offset, by_head_hash and by_name. While every
  // entry comes from one engine by one method, their keys can match nothing that engine
  // sends, so entering them waits for the first candidate of another engine or method.
  size_t keyed = 0;
  // The engine and method of the first entry, which decide whether keys may wait.
  std::string first_engine_id;
  DiscoveryMethod first_method = DiscoveryMethod::FilesystemMetadata;
};

struct MergeOutcome {
  bool merged = false;  // true: merged into the entry at index; false: appended there
  size_t index = 0;
  bool dropped = false;  // a copy of an existing file: neither merged nor appended (index unused)
};

// What a scan's merge knows of the existing files it does not list: a carved or outside
// tool's hit that starts where an existing file's data starts is that file, not a lost one.
// When nothing in the set takes such a hit, it is dropped, and with it the embedded
// thumbnail the carver reports right after it.
struct LiveCopyFilter {
  const LiveExtentSet* live = nullptr;
  std::string dropped_id;  // the last hit dropped
};

MergeOutcome merge_engine_candidates(MergedCandidates& set, RecoveryCandidate candidate);
// As above; a hit that is a copy of an existing file (see LiveCopyFilter) is dropped.
MergeOutcome merge_engine_candidates(MergedCandidates& set, RecoveryCandidate candidate, LiveCopyFilter& filter);
// Merges incoming into existing in place.
void merge_candidate_evidence(RecoveryCandidate& existing, RecoveryCandidate incoming);
// Enters the keys of the entry at index into the maps.
void index_candidate(MergedCandidates& set, size_t index);

// The source offset of the first non-sparse extent of non-zero length; none with inline data.
std::optional<uint64_t> candidate_location_key(const RecoveryCandidate& candidate);
// FilesystemMetadata 3, EngineAdapter 2, SignatureCarving 1.
int discovery_rank(DiscoveryMethod method);

}  // namespace vl::engine
