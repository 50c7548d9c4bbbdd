/*
 * Answers listings in two ways: by walking the shared index state, or by filtering and sorting the
 * candidates directly. The indexed functions take the state's mutex and hold it until they return,
 * because one index serves several threads, while the plain one works only on its arguments.
 * Whichever way is used, results leave as copies made by listed_copy, so the stored candidates are
 * never handed out.
 */
#include "app/results/query.h"

#include <algorithm>

#include "app/results/index_state.h"
#include "app/results/text_keys.h"
#include "domain/kind_lookup.h"

namespace vl::app::results {

CandidateIndex::CandidateIndex() : CandidateIndex(platform::Executor::process()) {}
CandidateIndex::CandidateIndex(platform::Executor& executor) : state_(std::make_unique<IndexState>(executor)) {}
// Defined here, where IndexState is a complete type: the header only forward-declares it, and
// unique_ptr cannot delete an incomplete type.
CandidateIndex::~CandidateIndex() = default;

// Only drops the valid flag; the memory of the old indexes is not given back by this call.
void CandidateIndex::clear() {
  std::lock_guard lock(state_->mutex);
  state_->valid = false;
}

uint64_t CandidateIndex::memory_bytes() const {
  std::lock_guard lock(state_->mutex);
  // Has to come before the size is read, and under the same lock, so that the total is taken after
  // the background work.
  state_->finish_background();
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
  // The callback returns true to keep the walk going to the last match. The copies are made under
  // the lock, straight from view.candidates, which must therefore outlive the call.
  walk_matches(st, view, sets, filter, sort, [&](uint32_t pos, uint64_t) {
    out.push_back(listed_copy(view.candidates[pos]));
    return true;
  });
  return out;
}

CandidatePage list_candidates_page(CandidateIndex& index, const CandidateSetView& view, const FilterSets& sets,
                                   uint64_t offset, uint64_t limit, const CandidateFilter& filter,
                                   CandidateSort sort) {
  IndexState& st = IndexAccess::state(index);
  std::lock_guard lock(st.mutex);
  // A larger limit is cut without an error: offset 400 with limit 5000 gives take 1000, so ranks
  // 400 to 1399 are picked and rank 1400 ends the picking. A limit of 0 gives no items but still a
  // total.
  const uint64_t take = std::min(limit, kMaxPageLimit);
  std::vector<uint32_t> picked;
  CandidatePage page;
  page.total = walk_matches(st, view, sets, filter, sort, [&](uint32_t pos, uint64_t rank) {
    if (rank < offset) return true;
    // Written as rank - offset because offset + take could overflow for a huge offset; the line
    // before guarantees that rank is not below offset.
    if (rank - offset >= take) return false;
    picked.push_back(pos);
    return true;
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
    // Keys are lowered once per candidate instead of in each comparison. The index is the second
    // half of the pair, so equal keys fall back to stored order.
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
    // Each index occurs exactly once, so no candidate is moved from twice.
    for (const auto& [key, i] : keys) sorted.push_back(std::move(out[i]));
    return sorted;
  }
  // Stable: the stored position breaks every tie.
  std::vector<size_t> order(out.size());
  // Positions are sorted, not candidates: the comparison reads out, which must stay unmoved until
  // the order is final.
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto before = [&](size_t x, size_t y) {
    const RecoveryCandidate& a = out[x];
    const RecoveryCandidate& b = out[y];
    switch (sort) {
      case CandidateSort::Size:
        // A missing size counts as 0, so it ties with empty files at the end of the descending
        // order.
        if (a.size_estimate.value_or(0) != b.size_estimate.value_or(0)) {
          return a.size_estimate.value_or(0) > b.size_estimate.value_or(0);
        }
        break;
      case CandidateSort::Type:
        if (a.detected_type != b.detected_type) return a.detected_type < b.detected_type;
        break;
      case CandidateSort::Confidence:
        if (a.confidence != b.confidence) return a.confidence > b.confidence;
        break;
      case CandidateSort::Modified:
        // Dated candidates come before undated ones; two undated ones are left to the stored
        // position.
        if (a.modified.has_value() != b.modified.has_value()) return a.modified.has_value();
        if (a.modified && *a.modified != *b.modified) return *a.modified > *b.modified;
        break;
      default:
        break;
    }
    return x < y;
  };
  std::sort(order.begin(), order.end(), before);
  std::vector<RecoveryCandidate> sorted;
  sorted.reserve(out.size());
  for (size_t i : order) sorted.push_back(std::move(out[i]));
  out = std::move(sorted);
  return out;
}

}  // namespace vl::app::results
