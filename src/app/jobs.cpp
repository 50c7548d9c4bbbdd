#include "app/jobs.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>

#include <fmt/format.h>

#include "app/settings_commands.h"

namespace vl::app {

namespace {

inline constexpr size_t kDefaultJobStack = size_t{2} << 20;
inline constexpr size_t kLinuxThreadNameBytes = 15;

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

struct ThreadStart {
  AppPtr app;
  JobPtr job;
  JobWorker body;
};

void run_worker(ThreadStart& start) {
  Job& job = *start.job;
  App& app = *start.app;
  const std::string name = job_thread_name(job.id);
  ::pthread_setname_np(::pthread_self(), name.c_str());
  // The boundary of the thread: nothing a body throws may take the process down, and the
  // job must not stay running without a done event.
  try {
    start.body(start.app, start.job);
  } catch (const std::exception& e) {
    finish_job(app, job, JobState::Failed,
               [&](JobStatus& s) { s.error = fmt::format("job worker failed: {}", e.what()); });
  } catch (...) {
    finish_job(app, job, JobState::Failed, [](JobStatus& s) { s.error = "job worker failed"; });
  }
  finish_job(app, job, JobState::Failed, [](JobStatus& s) { s.error = "job worker ended without a final state"; });
}

void* thread_entry(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  try {
    run_worker(*start);
  } catch (...) {
    // finish_job calls the event sink, which must not fail; if it does, the thread ends here.
  }
  return nullptr;
}

}  // namespace

std::string next_job_id(App& app, std::string_view prefix) {
  uint64_t n = 0;
  {
    std::lock_guard lock(app.job_seq_mutex);
    if (app.job_seq < std::numeric_limits<uint64_t>::max()) ++app.job_seq;
    n = app.job_seq;
  }
  return fmt::format("{}-{}-{}", prefix, unix_now_secs(), n);
}

void register_job(App& app, JobPtr job) {
  if (!job) return;
  std::unique_lock lock(app.jobs_mutex);
  const std::string id = job->id;
  app.jobs.insert_or_assign(id, std::move(job));
}

Result<JobPtr> find_job(const App& app, const std::string& job_id) {
  std::shared_lock lock(app.jobs_mutex);
  auto it = app.jobs.find(job_id);
  if (it == app.jobs.end()) return fail(unknown_job_error());
  return it->second;
}

std::vector<JobStatus> list_jobs_sorted(const App& app) {
  std::vector<JobStatus> out;
  {
    std::shared_lock lock(app.jobs_mutex);
    out.reserve(app.jobs.size());
    for (const auto& [id, job] : app.jobs) out.push_back(job_status_snapshot(*job));
  }
  // Newest first; equal start times keep the table's order (the position breaks the tie,
  // which keeps the sort stable without std::stable_sort's deprecated buffer).
  std::vector<size_t> order(out.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (out[a].started_at != out[b].started_at) return out[a].started_at > out[b].started_at;
    return a < b;
  });
  std::vector<JobStatus> sorted;
  sorted.reserve(out.size());
  for (size_t i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

Result<bool> set_job_paused(App& app, const std::string& job_id, bool paused) {
  auto job = find_job(app, job_id);
  if (!job) return fail(job.error());
  Job& j = **job;
  {
    std::lock_guard lock(j.status_mutex);
    // Decided under the status mutex, so a job that ends meanwhile never shows paused.
    if (j.status.state != JobState::Running) return false;
    j.paused.store(paused);
    j.status.paused = paused;
  }
  app.events->paused(job_status_snapshot(j));
  return true;
}

Status cancel_job(const App& app, const std::string& job_id) {
  auto job = find_job(app, job_id);
  if (!job) return fail(job.error());
  (*job)->cancel.cancel();
  return {};
}

Result<JobStatus> job_status(const App& app, const std::string& job_id) {
  auto job = find_job(app, job_id);
  if (!job) return fail(job.error());
  return job_status_snapshot(**job);
}

bool finish_job(App& app, Job& job, JobState state, const std::function<void(JobStatus&)>& store) {
  if (job.finished.exchange(true)) return false;
  JobStatus final_status;
  {
    std::lock_guard lock(job.status_mutex);
    if (store) store(job.status);
    job.status.state = state;
    if (!job.status.finished_at) job.status.finished_at = unix_now_secs();
    job.status.paused = false;
    job.paused.store(false);
    final_status = job.status;
  }
  app.events->done(final_status);
  write_held_settings(app);
  return true;
}

size_t job_thread_stack_size() {
  static const size_t size = [] {
    size_t s = parse_stack_size(std::getenv("VL_MIN_STACK")).value_or(kDefaultJobStack);
    // The glibc minimum is a sysconf value: positive for this name.
    return std::max<size_t>(s, static_cast<size_t>(PTHREAD_STACK_MIN));
  }();
  return size;
}

std::string job_thread_name(std::string_view job_id) {
  std::string name = "vl-";
  name.append(job_id.substr(0, kLinuxThreadNameBytes - name.size()));
  return name;
}

Status launch_job_thread(const AppPtr& app, const JobPtr& job, JobWorker body, size_t stack_size) {
  auto start = std::make_unique<ThreadStart>(ThreadStart{app, job, std::move(body)});
  pthread_attr_t attr;
  int rc = ::pthread_attr_init(&attr);
  if (rc == 0) {
    rc = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (rc == 0) rc = ::pthread_attr_setstacksize(&attr, stack_size);
    pthread_t thread;
    if (rc == 0) rc = ::pthread_create(&thread, &attr, &thread_entry, start.get());
    ::pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    const std::string text = fmt::format("{} (os error {})", std::strerror(rc), rc);
    finish_job(*app, *job, JobState::Failed, [&](JobStatus& s) { s.error = text; });
    return fail(internal_error(text));
  }
  start.release();  // the thread owns it now
  return {};
}

Result<std::string> start_job(const AppPtr& app, JobKind kind, std::string source_path,
                              std::optional<std::string> parent_job, JobWorker body,
                              const std::function<void(Job&)>& prepare) {
  std::string id = next_job_id(*app, job_kind_name(kind));
  JobPtr job = new_job(id, kind, std::move(source_path), std::move(parent_job));
  if (prepare) prepare(*job);
  register_job(*app, job);
  if (auto launched = launch_job_thread(app, job, std::move(body)); !launched) return fail(launched.error());
  return id;
}

}  // namespace vl::app
