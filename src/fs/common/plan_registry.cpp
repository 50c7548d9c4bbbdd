/*
 * Flags deleted-file plans that meet one another by testing where files start, not by intersecting
 * all cluster runs. A batch is tested against the plans held from earlier batches, split into a
 * firm and an unverified group, and against itself through a sorted list of first clusters. Only
 * then do its starts and merged ranges join the groups, so flags already returned never reflect a
 * later batch.
 */
#include "fs/common/plan_registry.h"

#include <algorithm>
#include <limits>

namespace vl::fs {

namespace {

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

// Saturates instead of wrapping: start 4294967290 with count 10 ends at 4294967295, not at 4.
uint32_t run_end(uint32_t start, uint32_t count) {
  return count > kU32Max - start ? kU32Max : start + count;
}

}  // namespace

// Ranges are disjoint, so only the last one starting at or before the cluster can hold it.
bool PlanRegistry::Group::covers(uint32_t cluster) const {
  auto it = ranges.upper_bound(cluster);
  if (it == ranges.begin()) return false;
  --it;
  return cluster >= it->first && cluster < it->second;
}

bool PlanRegistry::Group::has_start_in(uint32_t begin, uint32_t end) const {
  auto it = starts.lower_bound(begin);
  return it != starts.end() && *it < end;
}

void PlanRegistry::Group::add_range(uint32_t begin, uint32_t end) {
  if (begin >= end) return;
  // Merge with every range that touches or overlaps [begin, end).
  auto it = ranges.upper_bound(begin);
  if (it != ranges.begin()) {
    auto prev = std::prev(it);
    // An end equal to begin counts as touching: with 10-20 and 25-30 held, adding 20-25 leaves the
    // single range 10-30.
    if (prev->second >= begin) it = prev;
  }
  while (it != ranges.end() && it->first <= end) {
    begin = std::min(begin, it->first);
    end = std::max(end, it->second);
    it = ranges.erase(it);
  }
  ranges.emplace(begin, end);
}

std::vector<PlanFlags> PlanRegistry::register_batch(std::span<const RecoveryPlan> batch) {
  std::vector<PlanFlags> flags(batch.size());
  // First clusters of the batch, sorted, with their plan index.
  std::vector<std::pair<uint32_t, size_t>> batch_starts;
  batch_starts.reserve(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) batch_starts.emplace_back(batch[i].first_cluster, i);
  std::sort(batch_starts.begin(), batch_starts.end());

  for (size_t i = 0; i < batch.size(); ++i) {
    const RecoveryPlan& p = batch[i];
    const uint32_t s = p.first_cluster;
    auto [lo, hi] = std::equal_range(batch_starts.begin(), batch_starts.end(), std::make_pair(s, size_t{0}),
                                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // The plan finds itself in the batch list, so only a second entry means a shared start.
    if (hi - lo > 1 || unverified_.starts.count(s) != 0 || firm_.starts.count(s) != 0) flags[i].shared_start = true;

    auto mark = [&](PlanFlags& f, bool firm_group) { (firm_group ? f.overlap_firm : f.overlap) = true; };
    for (int g = 0; g < 2; ++g) {
      const Group& group = g == 0 ? unverified_ : firm_;
      const bool firm_group = g == 1;
      bool hit = group.starts.count(s) != 0 || group.covers(s);
      for (const auto& [rs, rc] : p.runs) {
        if (hit) break;
        hit = group.has_start_in(rs, run_end(rs, rc));
      }
      if (hit) mark(flags[i], firm_group);
    }
    // Runs of this plan that hold the first cluster of another plan of the batch.
    for (const auto& [rs, rc] : p.runs) {
      const uint32_t re = run_end(rs, rc);
      // Index 0 sorts before any other pair with the same cluster, so a plan starting exactly at
      // rs is included.
      auto it = std::lower_bound(batch_starts.begin(), batch_starts.end(), std::make_pair(rs, size_t{0}));
      for (; it != batch_starts.end() && it->first < re; ++it) {
        const size_t j = it->second;
        if (j == i) continue;
        // Each side receives the flag for the other's firmness.
        mark(flags[i], batch[j].firm);
        mark(flags[j], p.firm);
      }
    }
  }

  // Registering after the flag loop keeps a plan from meeting its own clusters in the groups.
  if (!closed_) {
    for (const RecoveryPlan& p : batch) {
      Group& group = p.firm ? firm_ : unverified_;
      group.starts.insert(p.first_cluster);
      for (const auto& [rs, rc] : p.runs) group.add_range(rs, run_end(rs, rc));
    }
    if (unverified_.starts.size() + firm_.starts.size() >= kPlanRegistryCap ||
        unverified_.ranges.size() + firm_.ranges.size() >= kPlanRegistryCap) {
      closed_ = true;
    }
  }
  return flags;
}

}  // namespace vl::fs
