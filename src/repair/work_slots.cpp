#include "repair/work_slots.h"

#include <condition_variable>
#include <mutex>

namespace vl::repair {
namespace {

std::mutex g_mu;
// Woken when a place is given back, and for a waiter when its cancel flag is set.
std::condition_variable_any g_freed;
size_t g_in_use = 0;

}  // namespace

RepairSlot::~RepairSlot() {
  // A moved-from slot has passed its place on and must not return it again.
  if (!held_) return;
  {
    std::lock_guard lock(g_mu);
    --g_in_use;
  }
  g_freed.notify_one();
}

Result<RepairSlot> acquire_repair_slot(const CancelFlag& cancel) {
  std::unique_lock lock(g_mu);
  const bool free = g_freed.wait(lock, cancel.token(), [] { return g_in_use < kMaxConcurrentRepairs; });
  if (!free || cancel.is_cancelled()) {
    // A place given back while this waiter was woken by its cancel goes to the next one.
    if (free) g_freed.notify_one();
    return fail(cancelled_error());
  }
  ++g_in_use;
  return RepairSlot();
}

size_t repair_slots_in_use() {
  std::lock_guard lock(g_mu);
  return g_in_use;
}

}  // namespace vl::repair
