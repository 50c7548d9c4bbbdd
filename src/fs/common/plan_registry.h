// The registry of deleted-file plans of one FAT or exFAT scan: which planned files share a
// first cluster or claim clusters that another planned file claims.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <utility>
#include <vector>

namespace vl::fs {

// A planned deleted file as the registry sees it. firm: the plan is not an unverified
// assumption of contiguity.
struct RecoveryPlan {
  std::vector<std::pair<uint32_t, uint32_t>> runs;  // (first cluster, cluster count)
  uint32_t first_cluster = 0;
  bool firm = false;
};

struct PlanFlags {
  bool overlap = false;       // meets an unverified plan
  bool overlap_firm = false;  // meets a firm plan
  bool shared_start = false;  // another plan starts at the same cluster

  friend bool operator==(const PlanFlags&, const PlanFlags&) = default;
};

// Once the first-cluster sets together, or the range maps together, hold this many
// entries the registry stops registering (it still answers for what it holds).
inline constexpr size_t kPlanRegistryCap = 4'194'304;

class PlanRegistry {
 public:
  // Flags for each plan of the batch (in batch order), then registers the batch.
  std::vector<PlanFlags> register_batch(std::span<const RecoveryPlan> batch);
  bool closed() const { return closed_; }

 private:
  struct Group {
    std::set<uint32_t> starts;
    std::map<uint32_t, uint32_t> ranges;  // start -> end (exclusive), disjoint and merged

    bool covers(uint32_t cluster) const;
    bool has_start_in(uint32_t begin, uint32_t end) const;
    void add_range(uint32_t begin, uint32_t end);
  };
  Group unverified_;
  Group firm_;
  bool closed_ = false;
};

// Part of the domain vocabulary: a batch through a registry.
inline std::vector<PlanFlags> register_deleted_plans(PlanRegistry& registry, std::span<const RecoveryPlan> batch) {
  return registry.register_batch(batch);
}

}  // namespace vl::fs
