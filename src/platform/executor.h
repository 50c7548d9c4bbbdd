// The process's one executor for background work, on oneTBB.
//
// Two kinds of work run on it:
// - Blocking tasks (jobs, command bodies that wait on disks or tools, read-ahead workers, child
//   reapers) run in an arena of their own with room for kMaxBlockingTasks at once, so a task
//   that sleeps in a read never holds back another: no job waits for another job's work and
//   command bodies never starve jobs. Each task may carry a name for its thread while it runs
//   and a cancel hook.
// - Compute work (index builds, parallel loops) runs in the compute arena, sized to the cores.
//   Carving keeps its own arena per run, entered from inside a blocking task; a thread waiting
//   there only takes that run's tasks, never another blocking task.
//
// One shutdown path: shutdown() refuses new tasks, calls the cancel hook of every task not yet
// ended, waits for all of them, then lets the worker threads go.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include "domain/error.h"

namespace vl::platform {

// Blocking tasks that run at once; later ones wait for a place.
inline constexpr unsigned kMaxBlockingTasks = 512;
// Stack of a job's thread: 2 MiB, or the VL_MIN_STACK environment value (decimal bytes,
// optional leading '+'); the executor's threads get this or the library's own default,
// whichever is larger.
inline constexpr size_t kDefaultTaskStack = size_t{2} << 20;

class Executor {
 public:
  explicit Executor(unsigned max_blocking = kMaxBlockingTasks);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // The executor of this process, made on first use and shut down by the shell before it ends.
  static Executor& process();

  // Runs `body` as a blocking task. `thread_name` (at most 15 bytes kept) names the thread
  // while the body runs; `on_cancel` is called once by shutdown() when the task has not ended
  // by then (also when it has not started: its body still runs, and sees its cancellation).
  // Internal error, and nothing runs, once shutdown has begun or when the task cannot be
  // queued. A body must not throw; what it throws is dropped at the task's boundary.
  [[nodiscard]] Status spawn(std::string thread_name, std::function<void()> body, std::function<void()> on_cancel = {});

  // Runs `f` in the compute arena and returns its result; parallel loops inside it share the
  // cores with every other compute caller.
  template <typename F>
  auto compute(F&& f) {
    return compute_arena_.execute(std::forward<F>(f));
  }

  // Blocking tasks queued or running.
  size_t pending() const;

  // Refuses new tasks, cancels those not ended, waits for them all. Must not be called from a
  // task of this executor. Later calls return at once.
  void shutdown();

 private:
  void finished(uint64_t id);

  oneapi::tbb::global_control parallelism_;
  oneapi::tbb::global_control stack_;
  oneapi::tbb::task_arena blocking_arena_;
  oneapi::tbb::task_arena compute_arena_;

  mutable std::mutex mu_;
  std::condition_variable ended_;
  std::map<uint64_t, std::function<void()>> live_;  // id → cancel hook
  uint64_t next_id_ = 0;
  bool stopping_ = false;
  bool stopped_ = false;
};

// The stack size the executor gives its threads (see kDefaultTaskStack), read once.
size_t task_stack_size();

// Ends the library's idle worker threads once no executor, arena or parallel loop is in use
// (after the process executor's shutdown); false, ending nothing, while something still is.
bool release_worker_threads();

// Counts the threads of this process (from /proc/self/task); 0 when it cannot be read.
size_t process_thread_count();

}  // namespace vl::platform
