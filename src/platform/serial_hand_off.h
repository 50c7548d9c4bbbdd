// Work handed a slot at a time to one task of an executor, which takes the slots in the order
// they were handed over while the giver fills the next one.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "platform/executor.h"

namespace vl::platform {

// `Count` slots are filled in turn; a slot comes back to the giver once the work on it has run.
// The work runs on one thread at a time, in the order the slots were handed over, and must not
// throw. What no task ran (the executor was ending) is run by the giver while it waits.
template <typename Slot, size_t Count>
class SerialHandOff {
 public:
  // work: called with a slot handed over and the count it was handed over with.
  using Work = std::function<void(Slot&, size_t)>;

  SerialHandOff(Executor& executor, std::string thread_name, Work work)
      : work_(std::move(work)),
        group_(executor, std::move(thread_name), 1, TaskGroup::Idle::Stay, TaskGroup::Order::Serial) {}
  SerialHandOff(const SerialHandOff&) = delete;
  SerialHandOff& operator=(const SerialHandOff&) = delete;

  // The slot to fill next, once the work on it has run.
  Slot& acquire() {
    current_ = next_;
    next_ = (next_ + 1) % Count;
    if (!group_.help_until([&] { return !busy_[current_].load(); })) run_left();
    return slots_[current_];
  }
  // Hands the slot last acquired over, with a count for the work (how much of it is filled).
  void submit(size_t count) {
    busy_[current_] = true;
    {
      std::lock_guard lock(mu_);
      queue_.emplace_back(current_, count);
    }
    group_.run([this]() -> Status {
      run_next();
      return {};
    });
  }
  // Returns once the work on every slot handed over has run.
  void finish() {
    (void)group_.wait();  // its tasks answer no error
    run_left();
  }

 private:
  // The work on the slot handed over first and not yet worked on.
  void run_next() {
    std::pair<size_t, size_t> next;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return;
      next = queue_.front();
      queue_.pop_front();
    }
    work_(slots_[next.first], next.second);
    busy_[next.first] = false;
  }
  // Once no task runs: the slots whose task was dropped.
  void run_left() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (queue_.empty()) return;
      }
      run_next();
    }
  }

  Work work_;
  std::array<Slot, Count> slots_;
  std::array<std::atomic<bool>, Count> busy_{};
  std::mutex mu_;
  std::deque<std::pair<size_t, size_t>> queue_;  // (slot, count) handed over, under mu_
  size_t next_ = 0;
  size_t current_ = 0;
  TaskGroup group_;  // last: destroyed first, after its running task ended
};

}  // namespace vl::platform
