// Filtered, sorted and paged listings of a job's candidates, answered from indexes that
// follow the set as a scan adds to it, so that a page never costs a full sort.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "app/results/candidate_filter.h"
#include "app/results/candidate_set.h"
#include "domain/error.h"
#include "domain/records.h"

namespace vl::platform {
class Executor;
}

namespace vl::app::results {

inline constexpr uint64_t kDefaultPageLimit = 200;
inline constexpr uint64_t kMaxPageLimit = 1000;

struct CandidatePage {
  uint64_t total = 0;                      // candidates matching the filter
  std::vector<RecoveryCandidate> items;    // the page, never with inline_data
  // Each item's place in the content check, in the order of items; empty when the job has
  // none to tell (every item None).
  std::vector<ContentCheckState> checks;
};

class IndexState;

// How a job uses these: it holds one CandidateIndex beside its merged set; each listing,
// tree level or summary builds a CandidateSetView under the set's read lock (with the
// set's version and the log of entries merges replaced) and FilterSets from the shared
// snapshots of its duplicate analysis (DuplicateAnalysis::extra_ids) and damaged ids.
// When the set is replaced as a whole (a session reloaded), the job calls clear().
//
// The per-job indexes: lower-cased name and path keys, one sorted order per sort key used so
// far, the folder tree, and the positions of duplicate and damaged ids. The job holds one
// and passes it with every view; calls may come from several threads (it locks itself).
class CandidateIndex {
 public:
  // Its parallel work runs on `executor` (the process's without one).
  CandidateIndex();
  explicit CandidateIndex(platform::Executor& executor);
  ~CandidateIndex();
  CandidateIndex(const CandidateIndex&) = delete;
  CandidateIndex& operator=(const CandidateIndex&) = delete;

  // Forgets everything; the next call builds afresh (for a set replaced as a whole).
  void clear();

  // Bytes held by the indexes (for the memory budget benchmark).
  uint64_t memory_bytes() const;

 private:
  friend class IndexAccess;
  std::unique_ptr<IndexState> state_;
};

// Every match, sorted stably by the key (equal keys keep stored order), without inline data.
std::vector<RecoveryCandidate> query_candidates(CandidateIndex& index, const CandidateSetView& view,
                                                const FilterSets& sets, const CandidateFilter& filter,
                                                CandidateSort sort);

// One page of that list: offset skips, at most min(limit, 1000) items follow.
CandidatePage list_candidates_page(CandidateIndex& index, const CandidateSetView& view,
                                   const FilterSets& sets, uint64_t offset, uint64_t limit,
                                   const CandidateFilter& filter, CandidateSort sort);

// The same listing without indexes, exactly as the rules read: filter in stored order, then a
// stable sort. The oracle of the tests and the fallback for one-off callers.
std::vector<RecoveryCandidate> query_candidates_plain(std::span<const RecoveryCandidate> candidates,
                                                      const FilterSets& sets, const CandidateFilter& filter,
                                                      CandidateSort sort);

// The copy a listing hands out: the candidate without inline data.
RecoveryCandidate listed_copy(const RecoveryCandidate& candidate);

}  // namespace vl::app::results
