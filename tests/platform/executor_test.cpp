#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "platform/executor.h"
#include "support/gate.h"

namespace vl::platform {
namespace {

using namespace std::chrono_literals;

using test::Gate;

// Counts arrivals; wait_for_all tells whether `n` arrived within a minute.
class Arrivals {
 public:
  void arrive() {
    {
      std::lock_guard lock(mu_);
      ++count_;
    }
    cv_.notify_all();
  }
  bool wait_for(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return count_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t count_ = 0;
};

uint64_t parallel_sum(uint64_t n) {
  std::atomic<uint64_t> sum{0};
  oneapi::tbb::parallel_for(uint64_t{0}, n, [&](uint64_t i) { sum.fetch_add(i, std::memory_order_relaxed); });
  return sum.load();
}

// Two places, two running tasks that wait for their cancellation and three queued behind them:
// shutdown cancels all five, every body still runs (the queued ones already cancelled), and
// nothing is accepted after.
TEST(ExecutorTest, ShutdownCancelsRunningAndQueuedTasksAndWaitsForThem) {
  Executor ex(2);
  constexpr size_t kTasks = 5;
  std::vector<Gate> cancelled(kTasks);
  std::atomic<size_t> ran{0};
  std::atomic<size_t> saw_cancel{0};
  Arrivals started;
  for (size_t i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(ex.spawn(
        "vl-test",
        [&, i] {
          started.arrive();
          if (cancelled[i].wait()) saw_cancel.fetch_add(1);
          ran.fetch_add(1);
        },
        [&, i] { cancelled[i].open(); }));
  }
  ASSERT_TRUE(started.wait_for(2));
  EXPECT_EQ(ex.pending(), kTasks);
  ex.shutdown();
  EXPECT_EQ(ran.load(), kTasks);
  EXPECT_EQ(saw_cancel.load(), kTasks);
  EXPECT_EQ(ex.pending(), 0u);
  auto refused = ex.spawn("vl-late", [&] { ran.fetch_add(1); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Internal);
  ex.shutdown();  // a second call returns at once
  EXPECT_EQ(ran.load(), kTasks);
}

// More blocking tasks than cores all run at once (none waits for another to end), and a
// throwing body neither reaches the library nor keeps the executor from shutting down.
TEST(ExecutorTest, BlockingTasksNeverWaitForEachOther) {
  Executor ex;
  const size_t n = 2 * std::max(1u, std::thread::hardware_concurrency()) + 3;
  Arrivals arrived;
  std::atomic<size_t> all_seen{0};
  for (size_t i = 0; i < n; ++i) {
    ASSERT_TRUE(ex.spawn("vl-wait", [&] {
      arrived.arrive();
      if (arrived.wait_for(n)) all_seen.fetch_add(1);
    }));
  }
  ASSERT_TRUE(ex.spawn("vl-throw", [] { throw std::runtime_error("boom"); }));
  ex.shutdown();
  EXPECT_EQ(all_seen.load(), n);
}

// Blocking tasks that run parallel loops (in the compute arena, and in an arena of their own
// as a carving run does) while others sleep: every loop completes with the right result, and
// each task's thread carries its name while it runs.
TEST(ExecutorTest, NestedParallelWorkInsideBlockingTasks) {
  Executor ex;
  constexpr uint64_t kN = 200'000;
  constexpr uint64_t kExpected = kN * (kN - 1) / 2;
  Gate sleepers_go;
  std::atomic<size_t> right{0};
  std::vector<std::string> names(6);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(ex.spawn("vl-sleeper", [&] { sleepers_go.wait(); }));
  }
  for (size_t i = 0; i < names.size(); ++i) {
    ASSERT_TRUE(ex.spawn("vl-job-" + std::to_string(i), [&, i] {
      char name[16] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      names[i] = name;
      uint64_t sum = 0;
      if (i % 2 == 0) {
        sum = ex.compute([&] { return parallel_sum(kN); });
      } else {
        oneapi::tbb::task_arena own(4);
        sum = own.execute([&] { return parallel_sum(kN); });
      }
      if (sum == kExpected) right.fetch_add(1);
    }));
  }
  // The loops finish while the sleepers still hold their threads.
  for (int spins = 0; spins < 6000 && right.load() < names.size(); ++spins) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(right.load(), names.size());
  sleepers_go.open();
  ex.shutdown();
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], "vl-job-" + std::to_string(i));
}

// After shutdown the worker threads can be released: the process is back to the threads it
// had before the executor started any.
TEST(ExecutorTest, NoThreadOutlivesShutdown) {
  ASSERT_TRUE(release_worker_threads());
  const size_t before = process_thread_count();
  ASSERT_GT(before, 0u);
  {
    Executor ex(8);
    Arrivals arrived;
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(ex.spawn("vl-short", [&] {
        arrived.arrive();
        (void)arrived.wait_for(8);
        (void)ex.compute([] { return parallel_sum(10'000); });
      }));
    }
    EXPECT_TRUE(arrived.wait_for(8));
    EXPECT_GT(process_thread_count(), before);
    ex.shutdown();
  }
  EXPECT_TRUE(release_worker_threads());
  EXPECT_EQ(process_thread_count(), before);
}

// Tasks queued one after another, each ended before the next, are run by the thread the one
// before left idle: the process gains a thread or two, not one per task. (A task counts as ended
// once its thread is idle again; waiting for its arrival alone would race with that and make a
// new thread whenever the machine is slow.)
TEST(ExecutorTest, OneTaskAfterAnotherWakesFewThreads) {
  ASSERT_TRUE(release_worker_threads());
  const size_t before = process_thread_count();
  ASSERT_GT(before, 0u);
  Arrivals arrived;
  Executor ex;
  for (size_t i = 1; i <= 50; ++i) {
    ASSERT_TRUE(ex.spawn("vl-short", [&] { arrived.arrive(); }));
    ASSERT_TRUE(arrived.wait_for(i));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ex.pending() != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(ex.pending(), 0u);
  }
  EXPECT_LE(process_thread_count(), before + 2);
  ex.shutdown();
}

// A child made by fork has none of the library's threads: its tasks are refused at once rather
// than queued for ever, so the callers there do the work themselves.
TEST(ExecutorTest, ForkedChildIsRefusedInsteadOfHanging) {
  Executor& ex = Executor::process();
  bool ran = false;
  ASSERT_TRUE(ex.spawn("vl-parent", [] {}));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool refused = !ex.spawn("vl-child", [&] { ran = true; });
    ::_exit(refused && !ran ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Forks while another thread keeps spawning tasks: a child made while that thread held the
// executor's lock is still refused at once, not left waiting for a lock nobody will free.
TEST(ExecutorTest, ForkedChildIsRefusedWhileOthersSpawn) {
  Executor& ex = Executor::process();
  std::atomic<bool> stop{false};
  std::thread spawner([&] {
    while (!stop.load()) {
      if (ex.pending() < 64) (void)ex.spawn("vl-busy", [] {});
    }
  });
  for (int i = 0; i < 20; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(20);  // a child that hangs fails the test instead of holding it
      ::_exit(ex.spawn("vl-child", [] {}) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "fork " << i;
  }
  stop = true;
  spawner.join();
}

// A group's tasks all run, on workers and on the waiting thread; the first error is answered
// once (the other tasks still run), and the group takes tasks again after its wait.
TEST(TaskGroupTest, RunsEveryTaskAndAnswersTheFirstError) {
  Executor ex(4);
  TaskGroup group(ex, "vl-group");
  std::atomic<int> ran{0};
  for (int i = 0; i < 200; ++i) {
    group.run([&ran, i]() -> Status {
      ran.fetch_add(1);
      if (i == 50 || i == 150) return fail(ErrorKind::Internal, "task " + std::to_string(i));
      return {};
    });
  }
  auto first = group.wait();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().message == "task 50" || first.error().message == "task 150") << first.error().message;
  EXPECT_EQ(ran.load(), 200);
  group.run([&ran]() -> Status {
    ran.fetch_add(1);
    return {};
  });
  EXPECT_TRUE(group.wait());
  EXPECT_EQ(ran.load(), 201);
}

// With every place of the executor taken, or once it refuses tasks, the waiting thread runs
// the group's tasks itself: a wait never depends on a worker getting a place.
TEST(TaskGroupTest, TheWaiterRunsWhatNoWorkerCanTake) {
  Executor ex(1);
  Gate release;
  Arrivals holding;
  ASSERT_TRUE(ex.spawn("vl-hold", [&] {
    holding.arrive();
    (void)release.wait();
  }));
  ASSERT_TRUE(holding.wait_for(1));
  const auto caller = std::this_thread::get_id();
  std::atomic<int> by_caller{0};
  {
    TaskGroup group(ex, "vl-group");
    for (int i = 0; i < 8; ++i) {
      group.run([&]() -> Status {
        if (std::this_thread::get_id() == caller) by_caller.fetch_add(1);
        return {};
      });
    }
    EXPECT_TRUE(group.wait());
    EXPECT_EQ(by_caller.load(), 8);
  }  // its worker, still queued behind the held place, is not waited for
  release.open();
  ex.shutdown();
  TaskGroup after(ex, "vl-group");
  int ran = 0;
  after.run([&]() -> Status {
    ++ran;
    return {};
  });
  EXPECT_TRUE(after.wait());
  EXPECT_EQ(ran, 1);
}

// No more workers than asked for take tasks at once; cancel drops what none has started, and
// the running ones see it.
TEST(TaskGroupTest, BoundsItsWorkersAndCancelsWhatHasNotStarted) {
  Executor ex(8);
  TaskGroup group(ex, "vl-group", 2);
  Gate release;
  Arrivals started;
  std::atomic<int> ran{0};
  std::atomic<int> saw_cancel{0};
  for (int i = 0; i < 10; ++i) {
    group.run([&]() -> Status {
      started.arrive();
      ran.fetch_add(1);
      (void)release.wait();
      if (group.cancelled()) saw_cancel.fetch_add(1);
      return {};
    });
  }
  ASSERT_TRUE(started.wait_for(2));
  EXPECT_EQ(group.queued(), 8u);
  group.cancel();
  EXPECT_EQ(group.queued(), 0u);
  group.run([&]() -> Status {
    ran.fetch_add(100);
    return {};
  });
  release.open();
  EXPECT_TRUE(group.wait());
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(saw_cancel.load(), 2);
}

// Each task queued once the ones before it have started gets a worker of its own, up to the
// bound: workers busy with a task are not counted as free to take the next.
TEST(TaskGroupTest, ATaskQueuedWhileTheOthersRunGetsAWorker) {
  Executor ex(8);
  TaskGroup group(ex, "vl-group", 4);
  Gate release;
  Arrivals started;
  for (int i = 0; i < 6; ++i) {
    group.run([&]() -> Status {
      started.arrive();
      (void)release.wait();
      return {};
    });
    if (i < 4) {
      ASSERT_TRUE(started.wait_for(static_cast<size_t>(i) + 1)) << "task " << i << " did not start beside the others";
    }
  }
  EXPECT_EQ(group.queued(), 2u);
  release.open();
  EXPECT_TRUE(group.wait());
  EXPECT_TRUE(started.wait_for(6));
}

// A serial group runs one task at a time in the order queued, whether its worker or the
// waiting thread takes them; help_until stops once its condition holds.
TEST(TaskGroupTest, SerialTasksRunOneAtATimeInOrder) {
  Executor ex(4);
  TaskGroup group(ex, "vl-serial", 1, TaskGroup::Idle::Stay, TaskGroup::Order::Serial);
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::atomic<size_t> ended{0};
  for (int i = 0; i < 400; ++i) {
    group.run([&, i]() -> Status {
      if (running.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      std::this_thread::yield();
      running.fetch_sub(1);
      ended.fetch_add(1);
      return {};
    });
    if (i % 40 == 39) {
      const size_t want = static_cast<size_t>(i) + 1;
      EXPECT_TRUE(group.help_until([&] { return ended.load() >= want; }));
      EXPECT_EQ(ended.load(), want);
    }
  }
  EXPECT_TRUE(group.wait());
  EXPECT_FALSE(overlapped.load());
  ASSERT_EQ(order.size(), 400u);
  for (int i = 0; i < 400; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
}

// With no worker to be had, help_until runs the task it waits for on the caller; once that
// task was dropped by a cancel it answers false instead of waiting for ever.
TEST(TaskGroupTest, HelpUntilRunsTheTaskOrSaysItWasDropped) {
  Executor ex(1);
  Gate release;
  Arrivals holding;
  ASSERT_TRUE(ex.spawn("vl-hold", [&] {
    holding.arrive();
    (void)release.wait();
  }));
  ASSERT_TRUE(holding.wait_for(1));
  const auto caller = std::this_thread::get_id();
  {
    TaskGroup group(ex, "vl-group");
    std::atomic<bool> done{false};
    std::thread::id ran_on;
    group.run([&]() -> Status {
      ran_on = std::this_thread::get_id();
      done = true;
      return {};
    });
    EXPECT_TRUE(group.help_until([&] { return done.load(); }));
    EXPECT_EQ(ran_on, caller);
  }
  {
    TaskGroup group(ex, "vl-group");
    std::atomic<bool> done{false};
    group.run([&]() -> Status {
      done = true;
      return {};
    });
    group.cancel();
    EXPECT_FALSE(group.help_until([&] { return done.load(); }));
    EXPECT_FALSE(done.load());
  }
  release.open();
  ex.shutdown();
}

// Workers that stay for the next task leave when the executor shuts down, and the group
// runs what is queued after that on the waiting thread.
TEST(TaskGroupTest, StayingWorkersLeaveAtShutdown) {
  Executor ex(4);
  TaskGroup group(ex, "vl-group", 2, TaskGroup::Idle::Stay);
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i) {
    group.run([&]() -> Status {
      ran.fetch_add(1);
      return {};
    });
  }
  EXPECT_TRUE(group.wait());
  ex.shutdown();  // would wait for ever for a worker that stayed
  EXPECT_TRUE(group.cancelled());
  EXPECT_EQ(ran.load(), 4);
}

// A group destroyed while its workers still wait for a place on a busy executor: the
// destructor does not wait for them, none of the tasks it had queued runs, and the workers
// that start afterwards touch nothing the group's owner has freed. A group destroyed while a
// task runs returns once that task has ended.
TEST(TaskGroupTest, DestroyedGroupRunsNothingOfItsAfterwards) {
  Executor ex(1);
  Gate release;
  Arrivals holding;
  ASSERT_TRUE(ex.spawn("vl-hold", [&] {
    holding.arrive();
    (void)release.wait();
  }));
  ASSERT_TRUE(holding.wait_for(1));
  std::atomic<int> ran{0};
  auto owned = std::make_unique<std::vector<int>>(64, 1);  // what the tasks use, freed after the group
  {
    TaskGroup group(ex, "vl-group", 4, TaskGroup::Idle::Stay);
    for (int i = 0; i < 16; ++i) {
      group.run([&ran, data = owned.get()]() -> Status {
        ran.fetch_add((*data)[0]);
        return {};
      });
    }
    EXPECT_EQ(group.queued(), 16u);
    EXPECT_EQ(ex.pending(), 5u);  // the held place and four workers waiting behind it
  }
  owned.reset();
  release.open();
  ex.shutdown();  // every worker has started and ended by now
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(ex.pending(), 0u);

  Executor busy(2);
  auto group = std::make_unique<TaskGroup>(busy, "vl-group", 1);
  Gate finish;
  Arrivals started;
  std::atomic<int> tasks{0};
  for (int i = 0; i < 4; ++i) {
    group->run([&]() -> Status {
      tasks.fetch_add(1);
      started.arrive();
      (void)finish.wait();
      return {};
    });
  }
  ASSERT_TRUE(started.wait_for(1));
  std::atomic<bool> destroyed{false};
  std::thread end([&] {
    group.reset();
    destroyed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(destroyed.load()) << "returned while its task still ran";
  finish.open();
  end.join();
  EXPECT_EQ(tasks.load(), 1);
  busy.shutdown();
  EXPECT_EQ(tasks.load(), 1);
}

}  // namespace
}  // namespace vl::platform
