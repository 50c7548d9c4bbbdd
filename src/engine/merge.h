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

  // A look-up that an insert can follow without looking again: where the id is, or the
  // empty slot where it belongs. It stays valid until the index next changes.
  struct Probe {
    size_t slot = 0;
    uint32_t tag = 0;
  };
  // Grows the table first when one more id would overfill it.
  Probe probe_for_insert(std::string_view id);
  // The index the probed id maps to, none when it is not in the index.
  std::optional<size_t> found(const Probe& probe) const;
  // Enters the id the probe looked for and did not find, mapped to index.
  void insert(const Probe& probe, std::string_view id, size_t index);
  // Starts fetching the slot a look-up of id starts at, for a look-up that follows soon (the
  // table is far larger than a cache at a million ids). Changes nothing.
  void prefetch(std::string_view id) const;

 private:
  // A slot is eight bytes, so that the table stays small and a probe touches one line.
  struct Slot {
    uint32_t tag = 0;       // 32 bits of the id's hash, from which the slot's place follows
    uint32_t key = kNoKey;  // position in keys_
  };
  struct Key {
    // Where the id starts: its chunk << 32 | its place in the chunk. It ends where the next
    // id of the same chunk starts, or where the chunk's text ends.
    uint64_t text = 0;
    size_t index = 0;
  };
  // Ids go into chunks of this size, so that the text is never copied as it grows; a longer
  // id gets a chunk of its own.
  static constexpr size_t kChunkBytes = 65'536;
  static constexpr uint32_t kNoKey = UINT32_MAX;

  // Where a probe for an id with this tag starts.
  size_t home(uint32_t tag) const;
  // The slot holding id, or the empty slot where it belongs; the table is never full.
  size_t locate(std::string_view id, uint32_t tag) const;
  std::string_view key_text(uint32_t key) const;
  void grow();
  // Stores the id's text and enters its key.
  void add_key(std::string_view id, size_t index);

  std::vector<Slot> slots_;  // a power of two in size, at most 7/10 in use
  std::vector<Key> keys_;    // in order of entry
  std::vector<std::string> text_;  // chunks of ids, back to back, each reserved in full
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

// The candidate is only read: a producer may fill the same object again for its next one.
MergeOutcome merge_engine_candidates(MergedCandidates& set, const RecoveryCandidate& candidate);
// As above; a hit that is a copy of an existing file (see LiveCopyFilter) is dropped.
MergeOutcome merge_engine_candidates(MergedCandidates& set, const RecoveryCandidate& candidate,
                                     LiveCopyFilter& filter);
// Starts fetching what merging the candidate of this id into the set reads first, so that a
// caller with candidates queued can overlap that wait with the merge before; changes nothing.
void prefetch_merge(const MergedCandidates& set, std::string_view candidate_id);
// Merges incoming into existing in place.
void merge_candidate_evidence(RecoveryCandidate& existing, RecoveryCandidate incoming);
// Enters the keys of the entry at index into the maps.
void index_candidate(MergedCandidates& set, size_t index);

// The source offset of the first non-sparse extent of non-zero length; none with inline data.
std::optional<uint64_t> candidate_location_key(const RecoveryCandidate& candidate);
// FilesystemMetadata 3, EngineAdapter 2, SignatureCarving 1.
int discovery_rank(DiscoveryMethod method);

// The word a file-system driver leaves on a deleted file some of whose clusters or blocks
// another file now holds ("clusters_reallocated", "blocks_reallocated"), among its warnings
// or its reasons; none when it left neither.
std::optional<std::string_view> reallocation_word(const RecoveryCandidate& candidate);

}  // namespace vl::engine
