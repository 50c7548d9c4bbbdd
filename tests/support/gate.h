// A gate that test threads wait at until the test opens it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vl::test {

// Waits are bounded by a minute, so that a broken waker fails the test instead of hanging it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Whether the gate opened within the minute.
  bool wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace vl::test
