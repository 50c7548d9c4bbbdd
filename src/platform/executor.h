// The process's one executor for background work.
//
// Two kinds of work run on it:
// - Blocking tasks (jobs, command bodies that wait on disks or tools, read-ahead workers, child
//   reapers, the browser shell's connections) each take a thread of their own, up to
//   kMaxBlockingTasks at once, so a task that sleeps in a read never holds back another: no job
//   waits for another job's work and command bodies never starve jobs. Each task may carry a
//   name for its thread while it runs and a cancel hook. The threads are the executor's own:
//   made when every one is busy, kept while idle up to kKeptIdleThreads (waiting on a
//   condition, never spinning), and ended beyond that, so the process returns to a bounded
//   number of threads after a burst of tasks.
// - Compute work (index builds, parallel loops) runs in the compute arena on oneTBB, sized to
//   the cores.
// Work that belongs together (a carving run's spans, read-ahead, a checksum beside a copy) runs
// in a TaskGroup (below) on the blocking tasks; a thread waiting for a group only takes that
// group's tasks, never another blocking task.
//
// One shutdown path: shutdown() refuses new tasks, calls the cancel hook of every task not yet
// ended, waits for all of them, then ends and joins the threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <pthread.h>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include "domain/error.h"

namespace vl::platform {

// Blocking tasks that run at once; later ones wait for a thread to end its task.
inline constexpr unsigned kMaxBlockingTasks = 512;
// Idle threads kept for the next tasks; a thread that finds no task with this many idle
// already ends.
inline constexpr unsigned kKeptIdleThreads = 16;
// Stack of a job's thread: 2 MiB, or the VL_MIN_STACK environment value (decimal bytes,
// optional leading '+'); the executor's threads, its own and the library's, get this or the
// library's own default, whichever is larger.
inline constexpr size_t kDefaultTaskStack = size_t{2} << 20;

class Executor {
 public:
  explicit Executor(unsigned max_blocking = kMaxBlockingTasks);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // The executor of this process, made on first use and shut down by the shell before it ends.
  // Only the outermost level names it (the shell, an App built without one, tools and tests);
  // code below is handed the executor it runs its work on.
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
  struct Task {
    uint64_t id = 0;
    std::string name;
    std::function<void()> body;
  };
  struct Thread;
  static void* thread_main(void* arg);
  void work(uint64_t number);
  // Starts a thread of its own; false when the system refuses one. With mu_ held.
  bool start_thread_locked();
  void finished_locked(uint64_t id);  // with mu_ held

  // Keeps the library's workers until shutdown, which then waits for them to end: the last
  // arena's end alone would leave them to end on their own, after the executor is gone.
  oneapi::tbb::task_scheduler_handle scheduler_;
  oneapi::tbb::global_control parallelism_;
  oneapi::tbb::global_control stack_;
  oneapi::tbb::task_arena compute_arena_;
  unsigned max_blocking_;
  size_t thread_stack_;

  mutable std::mutex mu_;
  std::condition_variable ended_;  // every task ended, or every thread
  std::condition_variable work_;   // a task was queued, or the threads are to end
  std::map<uint64_t, std::function<void()>> live_;  // id → cancel hook, from spawn to the end
  // The tasks no thread has taken yet, in the order queued; held here, so one still queued
  // when the process ends is the executor's.
  std::deque<std::shared_ptr<Task>> queue_;
  std::map<uint64_t, pthread_t> threads_;  // by number, until each ends
  size_t idle_ = 0;                        // threads waiting for a task
  // The last thread that ended, not yet joined: each ending thread joins the one before, and
  // shutdown the last, so at most one is ever left unjoined.
  std::optional<pthread_t> ended_thread_;
  uint64_t next_id_ = 0;
  uint64_t next_thread_ = 0;
  bool stopping_ = false;  // no new tasks
  bool draining_ = false;  // every task ended: the threads end
  bool stopped_ = false;
};

// Tasks that belong together, run on an executor's blocking tasks and by the thread that waits
// for them. run() queues a task; up to max_workers blocking tasks of the executor take queued
// tasks one after another until none is left, then end (or, with Idle::Stay, wait for the
// next). wait() has the caller take the queued tasks nobody has started, then waits only for
// those that did start: a wait never depends on a worker getting a place, so every task runs
// even where the executor refuses new tasks (a forked child, a process that is ending) or is
// full. help_until() does the same until a condition holds. With Order::Serial the tasks run
// one at a time in the order queued, whichever thread takes them. The first error a task
// answers is kept and answered by wait(); the other tasks still run. cancel() drops the tasks
// not yet started (a running one sees cancelled()); the executor's shutdown cancels the group
// too. Destroying the group cancels it, drops the tasks not yet started and waits for the
// running ones: it returns once no task of the group can still run. A worker still queued on
// the executor then holds only the group's shared state, which says cancelled and holds no
// task; when it gets a place it ends at once, without touching the group or anything its
// tasks used. A task must not throw.
class TaskGroup {
 public:
  using Task = std::function<Status()>;
  static constexpr unsigned kUnlimited = std::numeric_limits<unsigned>::max();

  // What a worker does once no task is queued: End, or Stay until the group is cancelled or
  // destroyed, for groups fed a task at a time (a worker that must first start would come too
  // late for the task).
  enum class Idle : uint8_t { End, Stay };
  // Any: tasks run side by side; Serial: one at a time, in the order queued.
  enum class Order : uint8_t { Any, Serial };

  // `thread_name` names the workers' threads while they run tasks of the group.
  TaskGroup(Executor& executor, std::string thread_name, unsigned max_workers = kUnlimited, Idle idle = Idle::End,
            Order order = Order::Any);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Queues a task; nothing once the group was cancelled.
  void run(Task task);
  // Runs the tasks nobody has started, waits for the running ones, and answers the first error
  // of the tasks run since the last wait. The group takes further tasks afterwards.
  [[nodiscard]] Status wait();
  // Runs tasks nobody has started, or waits for running ones to end, until done() holds;
  // false once nothing is queued or running and done() still does not hold (the task it
  // waited for was dropped by a cancel). done() is called with the group's lock held, after
  // each task ends: what a task wrote before it ended is seen by it.
  [[nodiscard]] bool help_until(const std::function<bool()>& done);
  // Drops the tasks not yet started; later run() calls queue nothing.
  void cancel();
  bool cancelled() const;
  // Tasks queued and not yet started.
  size_t queued() const;

 private:
  struct State;
  static void work(const std::shared_ptr<State>& state);
  static void finish(State& state, std::unique_lock<std::mutex>& lock, Status status);
  static void run_front(State& state, std::unique_lock<std::mutex>& lock);

  Executor& executor_;
  std::string thread_name_;
  unsigned max_workers_;
  std::shared_ptr<State> state_;
};

// The stack size the executor gives its threads (see kDefaultTaskStack), read once.
size_t task_stack_size();

// Ends the library's idle worker threads once no executor, arena or parallel loop is in use
// (after the process executor's shutdown); false, ending nothing, while something still is.
bool release_worker_threads();

// Counts the threads of this process (from /proc/self/task); 0 when it cannot be read.
size_t process_thread_count();

}  // namespace vl::platform
