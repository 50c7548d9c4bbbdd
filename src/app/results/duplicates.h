// Candidates of one job with the same content: grouped, the best copy of each group kept and
// the others marked as extra copies that the list can hide.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/results/candidate_filter.h"
#include "app/results/candidate_reader.h"
#include "domain/error.h"
#include "domain/records.h"

namespace vl::app::results {

inline constexpr uint64_t kDuplicateHeadBytes = 65'536;
inline constexpr uint64_t kDuplicateReadLimit = 200'000;  // reads per run, confirmations included
inline constexpr size_t kTopGroupsLimit = 200;

struct DuplicateGroup {
  std::string file_type;            // extension of the group's kind
  std::string keep;                 // id of the member kept
  std::vector<std::string> extras;  // the other members, ascending byte order
  uint64_t size = 0;

  friend bool operator==(const DuplicateGroup&, const DuplicateGroup&) = default;
};

// The job keeps the last analysis as std::shared_ptr<const DuplicateAnalysis> under its lock;
// extra_ids is what the filters and the summary use (FilterSets::duplicate_extras).
struct DuplicateAnalysis {
  std::vector<DuplicateGroup> top_groups;  // at most 200
  uint64_t groups = 0;
  uint64_t extra_count = 0;
  uint64_t extra_bytes = 0;
  uint64_t examined = 0;
  uint64_t skipped = 0;
  bool capped = false;
  std::shared_ptr<const CandidateIdSet> extra_ids = std::make_shared<const CandidateIdSet>();
};

// Searches a copy of the job's candidates (taken under its lock, which is not held here).
// Candidates of equal kind and size are compared by the SHA-256 of their first 64 KiB; a
// group whose members are larger than that is confirmed by hashing each member whole, and
// members whose whole content differs go to groups of their own. "operation cancelled"
// (CancelledByUser) when the flag is set before a read.
[[nodiscard]]
Result<DuplicateAnalysis> find_duplicates(std::span<const RecoveryCandidate> candidates,
                                          const CandidateReader& reader, const CancelFlag& cancel);

// True when a is the better copy to keep: confidence, then a path, then live, then smaller id.
bool better_keep(const RecoveryCandidate& a, const RecoveryCandidate& b);

}  // namespace vl::app::results
