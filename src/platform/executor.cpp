#include "platform/executor.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <oneapi/tbb/info.h>

#include "platform/this_process.h"

namespace vl::platform {

namespace {

inline constexpr size_t kThreadNameBytes = 15;
constexpr const char* kIdleThreadName = "vl-worker";

// The process the library's worker threads belong to. A child made by fork has none of them,
// so a task queued there would never run: the child gets a refusal instead, and callers do
// the work themselves.
const pid_t g_parent_pid = ::getpid();

// A decimal number with an optional leading '+'; nothing on any other text or on overflow.
std::optional<size_t> parse_stack_size(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view s(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  size_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const size_t digit = static_cast<size_t>(c - '0');
    if (value > (std::numeric_limits<size_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

int compute_concurrency() { return std::max(1, oneapi::tbb::info::default_concurrency()); }

// Names the calling thread for the life of the object and gives it its old name back after.
class ThreadName {
 public:
  explicit ThreadName(const std::string& name) {
    if (name.empty()) return;
    restore_ = ::pthread_getname_np(::pthread_self(), old_, sizeof old_) == 0;
    const std::string cut = name.substr(0, kThreadNameBytes);
    ::pthread_setname_np(::pthread_self(), cut.c_str());
  }
  ~ThreadName() {
    if (restore_) ::pthread_setname_np(::pthread_self(), old_);
  }
  ThreadName(const ThreadName&) = delete;
  ThreadName& operator=(const ThreadName&) = delete;

 private:
  char old_[kThreadNameBytes + 1] = {};
  bool restore_ = false;
};

}  // namespace

size_t task_stack_size() {
  static const size_t size = [] {
    const auto value = environment_variable("VL_MIN_STACK");
    const size_t s = parse_stack_size(value ? value->c_str() : nullptr).value_or(kDefaultTaskStack);
    return std::max<size_t>(s, static_cast<size_t>(PTHREAD_STACK_MIN));
  }();
  return size;
}

bool release_worker_threads() {
  oneapi::tbb::task_scheduler_handle handle{oneapi::tbb::attach{}};
  return oneapi::tbb::finalize(handle, std::nothrow);
}

size_t process_thread_count() {
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return ec ? 0 : n;
}

// The library's worker threads serve the compute arena (and any arena a caller makes inside a
// task); it starts them on demand only. Its stack size is raised to ours when smaller; the
// library keeps the largest value any control asks for.
Executor::Executor(unsigned max_blocking)
    : scheduler_(oneapi::tbb::attach{}),
      parallelism_(oneapi::tbb::global_control::max_allowed_parallelism, static_cast<size_t>(compute_concurrency())),
      stack_(oneapi::tbb::global_control::thread_stack_size,
             std::max(task_stack_size(),
                      oneapi::tbb::global_control::active_value(oneapi::tbb::global_control::thread_stack_size))),
      compute_arena_(compute_concurrency()),
      max_blocking_(std::max(1u, max_blocking)),
      thread_stack_(oneapi::tbb::global_control::active_value(oneapi::tbb::global_control::thread_stack_size)) {}

Executor::~Executor() { shutdown(); }

Executor& Executor::process() {
  // Never destroyed: a task still running after main returns must find it. The shell shuts it
  // down before it ends, which leaves nothing running.
  static Executor* executor = new Executor();
  return *executor;
}

struct Executor::Thread {
  Executor* executor;
  uint64_t number;
};

void* Executor::thread_main(void* arg) {
  const std::unique_ptr<Thread> self(static_cast<Thread*>(arg));
  self->executor->work(self->number);
  return nullptr;
}

bool Executor::start_thread_locked() {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  (void)::pthread_attr_setstacksize(&attr, thread_stack_);
  const uint64_t number = ++next_thread_;
  auto arg = std::make_unique<Thread>(Thread{this, number});
  pthread_t handle;
  const int rc = ::pthread_create(&handle, &attr, &Executor::thread_main, arg.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  arg.release();  // the thread's now
  threads_.emplace(number, handle);
  return true;
}

Status Executor::spawn(std::string thread_name, std::function<void()> body, std::function<void()> on_cancel) {
  // Before the lock: a fork copies it as it was, held for ever when another thread had it.
  if (::getpid() != g_parent_pid) return fail(ErrorKind::Internal, "no background tasks in a forked process");
  try {
    auto task = std::make_shared<Task>(Task{0, std::move(thread_name), std::move(body)});
    std::lock_guard lock(mu_);
    if (stopping_) return fail(ErrorKind::Internal, "the program is shutting down");
    task->id = ++next_id_;
    queue_.push_back(task);
    try {
      live_.emplace(task->id, std::move(on_cancel));
    } catch (...) {
      queue_.pop_back();
      throw;
    }
    // Queued, never run by the caller: with every thread busy and no more allowed, the task
    // waits for one to end its task, not its submitter. An idle thread not yet woken by an
    // earlier task is counted for that one.
    if (queue_.size() > idle_ && threads_.size() < max_blocking_ && !start_thread_locked() && threads_.empty()) {
      queue_.pop_back();
      finished_locked(task->id);
      return fail(ErrorKind::Internal, "cannot start a task: no thread to be had");
    }
    work_.notify_one();
  } catch (const std::exception& e) {
    return fail(ErrorKind::Internal, std::string("cannot start a task: ") + e.what());
  }
  return {};
}

// One thread: takes the queued tasks one after another, waits while none is queued, and ends
// once enough others are idle or the executor is done. The executor is touched only under its
// lock; shutdown joins every thread before it returns.
void Executor::work(uint64_t number) {
  // A new thread has its maker's name; it carries a task's only while it runs one.
  ::pthread_setname_np(::pthread_self(), kIdleThreadName);
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      std::shared_ptr<Task> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      {
        ThreadName named(task->name);
        try {
          task->body();
        } catch (...) {
          // The boundary of a task: what escapes a body ends there.
        }
        task->body = nullptr;  // what it holds goes before the task counts as ended
      }
      lock.lock();
      finished_locked(task->id);
      continue;
    }
    if (draining_ || idle_ >= kKeptIdleThreads) break;
    ++idle_;
    work_.wait(lock);
    --idle_;
  }
  const std::optional<pthread_t> before = std::exchange(ended_thread_, threads_.at(number));
  threads_.erase(number);
  if (threads_.empty()) ended_.notify_all();
  lock.unlock();
  if (before) ::pthread_join(*before, nullptr);
}

void Executor::finished_locked(uint64_t id) {
  live_.erase(id);
  if (live_.empty()) ended_.notify_all();
}

size_t Executor::pending() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

void Executor::shutdown() {
  std::vector<std::function<void()>> hooks;
  {
    std::unique_lock lock(mu_);
    if (stopped_) return;
    stopping_ = true;
    for (auto& [id, hook] : live_) {
      if (hook) hooks.push_back(std::move(hook));
    }
  }
  for (auto& hook : hooks) hook();
  std::optional<pthread_t> last;
  {
    std::unique_lock lock(mu_);
    ended_.wait(lock, [&] { return live_.empty(); });
    draining_ = true;
    work_.notify_all();
    ended_.wait(lock, [&] { return threads_.empty(); });
    last = std::exchange(ended_thread_, std::nullopt);
    stopped_ = true;
  }
  if (last) ::pthread_join(*last, nullptr);
  compute_arena_.terminate();
  // False, waiting for nothing, where another executor or handle still uses the library.
  (void)oneapi::tbb::finalize(scheduler_, std::nothrow);
}

struct TaskGroup::State {
  mutable std::mutex mu;
  std::condition_variable ended_cv;  // a task ended, or the group was cancelled
  std::condition_variable work_cv;   // a task was queued or ended, or the group cancelled
  std::deque<Task> queue;
  bool stay = false;                 // idle workers wait for the next task
  bool serial = false;               // one task at a time, in queue order
  size_t running = 0;                // tasks started and not yet ended
  unsigned workers = 0;              // worker tasks of the executor not yet ended
  bool cancelled = false;
  std::optional<DomainError> first_error;

  bool can_start() const { return !queue.empty() && (!serial || running == 0); }
};

TaskGroup::TaskGroup(Executor& executor, std::string thread_name, unsigned max_workers, Idle idle, Order order)
    : executor_(executor),
      thread_name_(std::move(thread_name)),
      max_workers_(std::max(1u, max_workers)),
      state_(std::make_shared<State>()) {
  state_->stay = idle == Idle::Stay;
  state_->serial = order == Order::Serial;
}

// A worker that has not started yet is not waited for: it holds the state alone, finds it
// cancelled with the queue empty when it does start, and ends at once. The dropped tasks, and
// what they hold, go here before the wait.
TaskGroup::~TaskGroup() {
  cancel();
  std::unique_lock lock(state_->mu);
  state_->ended_cv.wait(lock, [&] { return state_->running == 0; });
}

void TaskGroup::finish(State& st, std::unique_lock<std::mutex>& lock, Status status) {
  if (!lock.owns_lock()) lock.lock();
  if (!status && !st.first_error) st.first_error = std::move(status.error());
  --st.running;
  st.ended_cv.notify_all();
  if (st.serial) st.work_cv.notify_all();
}

// Takes the first queued task and runs it outside the lock; the lock is held again after.
void TaskGroup::run_front(State& st, std::unique_lock<std::mutex>& lock) {
  Task task = std::move(st.queue.front());
  st.queue.pop_front();
  ++st.running;
  lock.unlock();
  Status status = task();
  task = nullptr;  // what it holds goes before the group may be gone
  finish(st, lock, std::move(status));
}

void TaskGroup::work(const std::shared_ptr<State>& state) {
  State& st = *state;
  std::unique_lock lock(st.mu);
  for (;;) {
    while (st.can_start()) run_front(st, lock);
    if (st.cancelled || (!st.stay && st.queue.empty())) break;
    // Staying for the next task, or a serial group's task runs on another thread.
    st.work_cv.wait(lock, [&] { return st.cancelled || st.can_start() || (!st.stay && st.queue.empty()); });
  }
  --st.workers;
}

void TaskGroup::run(Task task) {
  bool spawn = false;
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) return;
    state_->queue.push_back(std::move(task));
    // A worker busy with a task cannot take this one: only the idle ones (started or still
    // starting) are set against the queue. A task that a waiting caller runs counts as one a
    // worker runs, which at worst starts a worker more than needed, within the bound.
    const size_t idle = state_->workers > state_->running ? state_->workers - state_->running : 0;
    if (state_->workers < max_workers_ && idle < state_->queue.size()) {
      ++state_->workers;
      spawn = true;
    }
  }
  state_->work_cv.notify_one();
  if (!spawn) return;
  auto started = executor_.spawn(
      thread_name_, [state = state_] { work(state); },
      [weak = std::weak_ptr<State>(state_)] {
        if (auto state = weak.lock()) {
          std::deque<Task> dropped;  // what they hold goes outside the lock, as in cancel()
          {
            std::lock_guard lock(state->mu);
            state->cancelled = true;
            dropped.swap(state->queue);
          }
          state->work_cv.notify_all();
          state->ended_cv.notify_all();
        }
      });
  if (!started) {
    // The task stays queued for the caller's wait.
    std::lock_guard lock(state_->mu);
    --state_->workers;
  }
}

Status TaskGroup::wait() {
  State& st = *state_;
  std::unique_lock lock(st.mu);
  for (;;) {
    if (st.can_start()) {
      run_front(st, lock);
    } else if (!st.queue.empty()) {
      st.ended_cv.wait(lock);  // a serial group's task runs on another thread
    } else {
      break;
    }
  }
  st.ended_cv.wait(lock, [&] { return st.running == 0; });
  if (st.first_error) {
    DomainError error = std::move(*st.first_error);
    st.first_error.reset();
    return std::unexpected(std::move(error));
  }
  return {};
}

bool TaskGroup::help_until(const std::function<bool()>& done) {
  State& st = *state_;
  std::unique_lock lock(st.mu);
  for (;;) {
    if (done()) return true;
    if (st.can_start()) {
      run_front(st, lock);
    } else if (st.queue.empty() && st.running == 0) {
      return false;
    } else {
      st.ended_cv.wait(lock);
    }
  }
}

void TaskGroup::cancel() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->cancelled = true;
    dropped.swap(state_->queue);
  }
  state_->work_cv.notify_all();
  state_->ended_cv.notify_all();
  // What the dropped tasks hold goes here, outside the lock.
}

bool TaskGroup::cancelled() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled;
}

size_t TaskGroup::queued() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

}  // namespace vl::platform
