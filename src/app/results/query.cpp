#include "app/results/query.h"

#include <algorithm>

#include "app/results/index_state.h"
#include "app/results/text_keys.h"
#include "domain/kind_lookup.h"

namespace vl::app::results {

CandidateIndex::CandidateIndex() : state_(std::make_unique<IndexState>()) {}
CandidateIndex::~CandidateIndex() = default;

uint64_t CandidateIndex::memory_bytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->memory_bytes();
}

RecoveryCandidate listed_copy(const RecoveryCandidate& candidate) {
  RecoveryCandidate copy = candidate;
  copy.inline_data.reset();
  return copy;
}

std::vector<RecoveryCandidate> query_candidates(CandidateIndex& index, const CandidateSetView& view,
                                                const FilterSets& sets, const CandidateFilter& filter,
                                                CandidateSort sort) {
  IndexState& st = IndexAccess::state(index);
  std::lock_guard lock(st.mutex);
  std::vector<RecoveryCandidate> out;
  walk_matches(st, view, sets, filter, sort,
               [&](uint32_t pos, uint64_t) { out.push_back(listed_copy(view.candidates[pos])); });
  return out;
}

CandidatePage list_candidates_page(CandidateIndex& index, const CandidateSetView& view, const FilterSets& sets,
                                   uint64_t offset, uint64_t limit, const CandidateFilter& filter,
                                   CandidateSort sort) {
  IndexState& st = IndexAccess::state(index);
  std::lock_guard lock(st.mutex);
  const uint64_t take = std::min(limit, kMaxPageLimit);
  std::vector<uint32_t> picked;
  CandidatePage page;
  page.total = walk_matches(st, view, sets, filter, sort, [&](uint32_t pos, uint64_t rank) {
    if (rank >= offset && rank - offset < take) picked.push_back(pos);
  });
  page.items.reserve(picked.size());
  for (uint32_t pos : picked) page.items.push_back(listed_copy(view.candidates[pos]));
  return page;
}

std::vector<RecoveryCandidate> query_candidates_plain(std::span<const RecoveryCandidate> candidates,
                                                      const FilterSets& sets, const CandidateFilter& filter,
                                                      CandidateSort sort) {
  std::vector<RecoveryCandidate> out;
  for (const auto& c : candidates) {
    if (candidate_matches_filter(c, filter, sets)) out.push_back(listed_copy(c));
  }
  if (out.size() < 2) return out;
  if (sort == CandidateSort::Name || sort == CandidateSort::Path) {
    std::vector<std::pair<std::string, size_t>> keys;
    keys.reserve(out.size());
    for (size_t i = 0; i < out.size(); ++i) {
      const auto& c = out[i];
      keys.emplace_back(sort == CandidateSort::Name ? unicode_lower(recovered_file_name(c))
                                                    : unicode_lower(c.original_path.value_or("")),
                        i);
    }
    std::sort(keys.begin(), keys.end());
    std::vector<RecoveryCandidate> sorted;
    sorted.reserve(out.size());
    for (const auto& [key, i] : keys) sorted.push_back(std::move(out[i]));
    return sorted;
  }
  std::stable_sort(out.begin(), out.end(), [sort](const RecoveryCandidate& a, const RecoveryCandidate& b) {
    switch (sort) {
      case CandidateSort::Size:
        return a.size_estimate.value_or(0) > b.size_estimate.value_or(0);
      case CandidateSort::Type:
        return a.detected_type < b.detected_type;
      case CandidateSort::Confidence:
        return a.confidence > b.confidence;
      case CandidateSort::Modified:
        if (a.modified.has_value() != b.modified.has_value()) return a.modified.has_value();
        return a.modified && *a.modified > *b.modified;
      default:
        return false;
    }
  });
  return out;
}

}  // namespace vl::app::results
