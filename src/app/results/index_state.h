// Internal: the state behind CandidateIndex, shared by the listing and the folder tree.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/results/candidate_filter.h"
#include "app/results/candidate_set.h"
#include "app/results/query.h"
#include "app/results/text_keys.h"

namespace vl::app::results {

__extension__ typedef unsigned __int128 ByteSum;

inline uint64_t saturate(ByteSum sum) {
  return sum > ByteSum(UINT64_MAX) ? UINT64_MAX : static_cast<uint64_t>(sum);
}

// One candidate as the indexes see it.
struct IndexEntry {
  uint64_t text_offset = 0;  // lower(name) + ' ' + lower(path or "") in the arena
  uint64_t size = 0;         // 0 when absent
  int64_t modified = 0;
  uint32_t name_length = 0;
  uint32_t path_length = 0;
  uint32_t folder = 0;  // deepest folder node of its display path (0 = the root)
  FileKind kind = FileKind::Unknown;
  Confidence confidence = Confidence::Unknown;
  uint8_t flags = 0;
};

enum : uint8_t {
  kHasSize = 1,
  kHasModified = 2,
  kDeleted = 4,
  kHasPath = 8,
  kLowValue = 16,
};

struct FolderNode {
  std::string name;
  uint32_t parent = 0;
  uint64_t count = 0;
  ByteSum bytes = 0;
  std::map<std::string, uint32_t, std::less<>> children;
};

// Membership of the ids of one shared set, by position.
struct PositionSet {
  std::shared_ptr<const CandidateIdSet> source;
  std::vector<uint8_t> member;
};

class IndexState {
 public:
  std::mutex mutex;
  bool valid = false;
  uint64_t version = 0;
  size_t replayed = 0;  // entries of the replacement log already applied
  std::vector<IndexEntry> entries;
  std::string arena;
  uint64_t live_text = 0;
  std::array<std::optional<std::vector<uint32_t>>, kCandidateSortCount> orders;
  std::vector<FolderNode> folders;  // [0] is the root; empty until the tree is first asked for
  PositionSet extras;
  PositionSet damaged;

  // Brings every index up to the view; called with the mutex held.
  void sync(const CandidateSetView& view);
  const std::vector<uint32_t>& order(CandidateSort sort);
  const std::vector<uint8_t>& membership(PositionSet& set, const std::shared_ptr<const CandidateIdSet>& source,
                                         std::span<const RecoveryCandidate> candidates);

  std::string_view text(const IndexEntry& e) const {
    return std::string_view(arena).substr(e.text_offset, size_t{e.name_length} + 1 + e.path_length);
  }
  std::string_view name_key(const IndexEntry& e) const {
    return std::string_view(arena).substr(e.text_offset, e.name_length);
  }
  std::string_view path_key(const IndexEntry& e) const {
    return std::string_view(arena).substr(e.text_offset + e.name_length + 1, e.path_length);
  }
  uint64_t memory_bytes() const;
  // Builds the folder tree on first use; afterwards sync keeps it current.
  void ensure_tree(std::span<const RecoveryCandidate> candidates);
  bool less(CandidateSort sort, uint32_t a, uint32_t b) const;

 private:
  void reset();
  void apply(std::span<const RecoveryCandidate> candidates, const std::vector<uint32_t>& changed, size_t old_size);
  void fill_entry(uint32_t pos, const RecoveryCandidate& c);
  void add_to_tree(uint32_t pos, const RecoveryCandidate& c);
  void remove_from_tree(uint32_t pos);
};

// Walks the matches in the sort's order (stored order without one) and hands each position with its rank to visit,
// which returns false to stop early. Returns how many matched in all.
template <typename Visit>
uint64_t walk_matches(IndexState& st, const CandidateSetView& view, const FilterSets& sets,
                      const CandidateFilter& filter, std::optional<CandidateSort> sort, Visit&& visit) {
  st.sync(view);
  const auto prepared = detail::prepare_filter(filter);
  const std::vector<uint8_t>* extras = nullptr;
  const std::vector<uint8_t>* damaged = nullptr;
  if ((prepared.hide_duplicates || prepared.duplicates_only) && sets.duplicate_extras) {
    extras = &st.membership(st.extras, sets.duplicate_extras, view.candidates);
  }
  if (prepared.damaged_only && sets.damaged) damaged = &st.membership(st.damaged, sets.damaged, view.candidates);

  uint64_t total = 0;
  const auto one = [&](uint32_t pos) -> bool {
    const IndexEntry& e = st.entries[pos];
    detail::CandidateFacts facts;
    facts.lowered_text = st.text(e);
    facts.kind = e.kind;
    facts.confidence = e.confidence;
    facts.deleted = e.flags & kDeleted;
    facts.has_path = e.flags & kHasPath;
    facts.low_value = e.flags & kLowValue;
    if (e.flags & kHasSize) facts.size = e.size;
    if (e.flags & kHasModified) facts.modified = e.modified;
    if (!detail::facts_match(prepared, facts, view.candidates[pos])) return false;
    const bool is_extra = extras && (*extras)[pos];
    const bool is_damaged = damaged && (*damaged)[pos];
    return detail::sets_match(prepared, is_extra, is_damaged);
  };
  if (sort) {
    for (uint32_t pos : st.order(*sort)) {
      if (one(pos)) visit(pos, total++);
    }
  } else {
    for (uint32_t pos = 0; pos < st.entries.size(); ++pos) {
      if (one(pos)) visit(pos, total++);
    }
  }
  return total;
}

class IndexAccess {
 public:
  static IndexState& state(CandidateIndex& index) { return *index.state_; }
};

}  // namespace vl::app::results
