// The places for the repair entry points' heavy work. A repair or an inspection holds the
// whole input and its rebuilt copy in memory (several times the input for some formats), so
// only a few run at once across all calls; the others wait for a place and stop waiting when
// their cancel flag is set.
#pragma once

#include <cstddef>

#include "domain/error.h"

namespace vl::repair {

inline constexpr size_t kMaxConcurrentRepairs = 2;

// A held place; it is given back when the value goes.
class RepairSlot {
 public:
  RepairSlot(RepairSlot&& other) noexcept : held_(other.held_) { other.held_ = false; }
  RepairSlot& operator=(RepairSlot&&) = delete;
  RepairSlot(const RepairSlot&) = delete;
  RepairSlot& operator=(const RepairSlot&) = delete;
  ~RepairSlot();

 private:
  friend Result<RepairSlot> acquire_repair_slot(const CancelFlag& cancel);
  RepairSlot() : held_(true) {}
  bool held_;
};

// Waits for a place; the cancellation error once `cancel` is set first.
[[nodiscard]] Result<RepairSlot> acquire_repair_slot(const CancelFlag& cancel);
// Places taken now (for tests).
size_t repair_slots_in_use();

}  // namespace vl::repair
