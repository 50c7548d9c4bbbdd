/*
 * Counts held places under one mutex: acquiring waits for a free place, and the slot's destructor
 * gives it back and wakes one waiter.
 */
#include "repair/work_slots.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vl::repair {
namespace {

// How often a waiting call looks at its cancel flag.
constexpr auto kCancelPollPeriod = std::chrono::milliseconds(50);

std::mutex g_mu;
std::condition_variable g_freed;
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
  while (g_in_use >= kMaxConcurrentRepairs) {
    if (cancel.is_cancelled()) return fail(cancelled_error());
    // Timed, because setting the cancel flag does not notify g_freed.
    g_freed.wait_for(lock, kCancelPollPeriod);
  }
  if (cancel.is_cancelled()) return fail(cancelled_error());
  ++g_in_use;
  return RepairSlot();
}

size_t repair_slots_in_use() {
  std::lock_guard lock(g_mu);
  return g_in_use;
}

}  // namespace vl::repair
