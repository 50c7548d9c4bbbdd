#include "ipc/async_commands.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "domain/json/writer.h"
#include "ipc/command_support.h"
#include "ipc/request.h"

namespace vl::ipc {

namespace {

struct PoolState {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  size_t threads = 0;
  size_t idle = 0;
};

void worker(PoolState& state) {
  std::unique_lock lock(state.mutex);
  for (;;) {
    ++state.idle;
    const bool woken = state.wake.wait_for(lock, std::chrono::seconds(10), [&] { return !state.queue.empty(); });
    --state.idle;
    if (!woken) {
      --state.threads;
      return;
    }
    auto task = std::move(state.queue.front());
    state.queue.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

std::atomic<uint64_t> g_task_number{0};

}  // namespace

BlockingPool& BlockingPool::shared() {
  static BlockingPool pool;
  return pool;
}

void BlockingPool::submit(std::function<void()> task) {
  // Never destroyed: detached workers may outlive static destruction at exit.
  static PoolState* state = new PoolState();
  std::lock_guard lock(state->mutex);
  state->queue.push_back(std::move(task));
  if (state->idle < state->queue.size() && state->threads < kMaxThreads) {
    try {
      std::thread(worker, std::ref(*state)).detach();
      ++state->threads;
    } catch (const std::system_error&) {
      // No new thread: the queued task waits for a busy one.
    }
  }
  state->wake.notify_one();
}

void run_blocking(std::function<Result<std::string>()> work, std::function<void(Result<std::string>)> done) {
  const uint64_t number = ++g_task_number;
  BlockingPool::shared().submit([number, work = std::move(work), done = std::move(done)] {
    Result<std::string> result = fail(ErrorKind::Internal, "task " + std::to_string(number) + " panicked");
    try {
      result = work();
    } catch (const std::exception& e) {
      // The message as a quoted literal, so quotes and control characters inside it stay visible.
      std::string quoted;
      json::append_string(quoted, e.what());
      result = fail(ErrorKind::Internal, fmt::format("task {} panicked with message {}", number, quoted));
    } catch (...) {
    }
    done(std::move(result));
  });
}

AsyncStarter pool_command(std::optional<RequestType> type, PoolCall call) {
  return [type, call = std::move(call)](const app::AppPtr& app, Invocation invocation) {
    RequestValues values;
    if (type) {
      auto req = read_call(invocation, *type);
      if (!req) {
        invocation.reply(Answer{false, json::to_compact(req.error())});
        return;
      }
      values = std::move(*req);
    }
    run_blocking([app, call, values = std::move(values)] { return call(app, values); },
                 [reply = std::move(invocation.reply)](Result<std::string> result) {
                   if (result) {
                     reply(Answer{true, std::move(*result)});
                   } else {
                     reply(Answer{false, json::to_compact(map_error_code(result.error()))});
                   }
                 });
  };
}

}  // namespace vl::ipc
