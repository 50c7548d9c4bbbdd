#include "app/jobs.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "app/bitlocker.h"


namespace vl::app {

namespace {

inline constexpr size_t kLinuxThreadNameBytes = 15;

// The boundary of a job's task: nothing a body throws may take the process down, and the job
// must not stay running without a done event.
void run_worker(const AppPtr& app_ptr, const JobPtr& job_ptr, const JobWorker& body) {
  Job& job = *job_ptr;
  App& app = *app_ptr;
  try {
    try {
      body(app_ptr, job_ptr);
    } catch (const std::exception& e) {
      finish_job(app, job, JobState::Failed,
                 [&](JobStatus& s) { s.error = fmt::format("job worker failed: {}", e.what()); });
    } catch (...) {
      finish_job(app, job, JobState::Failed, [](JobStatus& s) { s.error = "job worker failed"; });
    }
    finish_job(app, job, JobState::Failed, [](JobStatus& s) { s.error = "job worker ended without a final state"; });
  } catch (...) {
    // finish_job calls the event sink, which must not fail; if it does, the task ends here.
  }
}

// The task of a launched job: its worker, then the end of its hold on an unlocked volume it
// read, closing that volume's mapping when no other job reads it. The worker's own handles on
// the source are gone by then.
void run_job_task(const AppPtr& app, const JobPtr& job, const JobWorker& body,
                  const std::optional<std::string>& held) {
  run_worker(app, job, body);
  if (held) {
    try {
      release_unlocked_volume(*app, *held);
    } catch (...) {
    }
  }
}

}  // namespace

std::string next_job_id(App& app, std::string_view prefix) {
  return fmt::format("{}-{}-{}", prefix, unix_now_secs(), app.next_job_number());
}

void register_job(App& app, JobPtr job) {
  app.put_job(std::move(job));
}

Result<JobPtr> find_job(const App& app, const std::string& job_id) {
  JobPtr job = app.find_job(job_id);
  if (!job) return fail(unknown_job_error());
  return job;
}

namespace {

std::vector<JobStatus> sorted_statuses(const App& app, bool counted) {
  std::vector<JobStatus> out;
  for (const auto& job : app.all_jobs()) out.push_back(counted ? job_status_for_page(*job) : job_status_snapshot(*job));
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

}  // namespace

std::vector<JobStatus> list_jobs_sorted(const App& app) { return sorted_statuses(app, false); }

std::vector<JobStatus> list_jobs_counted(const App& app) { return sorted_statuses(app, true); }

Result<bool> set_job_paused(App& app, const std::string& job_id, bool paused) {
  VL_TRY(auto job, find_job(app, job_id));
  Job& j = *job;
  {
    std::lock_guard lock(j.status_mutex);
    // Decided under the status mutex, so a job that ends meanwhile never shows paused.
    if (j.status.state != JobState::Running) return false;
    j.set_paused(paused);
    j.status.paused = paused;
  }
  app.events->paused(job_status_snapshot(j));
  return true;
}

Status cancel_job(const App& app, const std::string& job_id) {
  VL_TRY(auto job, find_job(app, job_id));
  job->request_cancel();
  return {};
}

Result<JobStatus> job_status(const App& app, const std::string& job_id) {
  VL_TRY(auto job, find_job(app, job_id));
  return job_status_snapshot(*job);
}

Result<JobStatus> job_status_counted(const App& app, const std::string& job_id) {
  VL_TRY(auto job, find_job(app, job_id));
  return job_status_for_page(*job);
}

Result<ResultPage> job_results_page(const App& app, const std::string& job_id, uint64_t offset, uint64_t limit,
                                    std::optional<RecoveryOutcome> outcome) {
  VL_TRY(auto job, find_job(app, job_id));
  const uint64_t take = std::min(limit, kMaxResultPage);
  ResultPage page;
  // The list never changes once it is there: it is read without the job's lock.
  const SharedRecoveryResults results = job_status_results(*job);
  if (!results) return page;
  for (const auto& r : *results) {
    if (outcome && r.outcome != *outcome) continue;
    const uint64_t position = page.total++;
    if (position >= offset && page.items.size() < take) page.items.push_back(r);
  }
  return page;
}

bool finish_job(App& app, Job& job, JobState state, const std::function<void(JobStatus&)>& store,
                const std::function<void()>& before_done) {
  if (job.finished.exchange(true)) return false;
  JobStatus final_status;
  {
    std::lock_guard lock(job.status_mutex);
    if (store) store(job.status);
    job.status.state = state;
    if (!job.status.finished_at) job.status.finished_at = unix_now_secs();
    job.status.paused = false;
    job.set_paused(false);
    final_status = job.status;
  }
  if (before_done) {
    // The done event goes out whatever happens here: a job never stays without one.
    try {
      before_done();
    } catch (...) {
    }
    final_status = job_status_snapshot(job);
  }
  app.events->done(final_status);
  app.notify_job_end(final_status);
  return true;
}

std::string job_thread_name(std::string_view job_id) {
  std::string name = "vl-";
  name.append(job_id.substr(0, kLinuxThreadNameBytes - name.size()));
  return name;
}

[[nodiscard]] Status launch_job(const AppPtr& app, const JobPtr& job, JobWorker body) {
  const std::optional<std::string> held = app->hold_unlocked_mapping(job_status_snapshot(*job).source_path);
  auto spawned = app->executor.spawn(
      job_thread_name(job->id), [app, job, body = std::move(body), held] { run_job_task(app, job, body, held); },
      [job] { job->request_cancel(); });
  if (!spawned) {
    const DomainError error = spawned.error();
    finish_job(*app, *job, JobState::Failed, [&](JobStatus& s) { set_job_error(s, error); });
    if (held) release_unlocked_volume(*app, *held);
    const std::string text = error.message;
    return fail(internal_error(text));
  }
  return {};
}

Result<std::string> start_job(const AppPtr& app, JobKind kind, std::string source_path,
                              std::optional<std::string> parent_job, JobWorker body,
                              const std::function<void(Job&)>& prepare) {
  std::string id = next_job_id(*app, job_kind_name(kind));
  JobPtr job = new_job(id, kind, std::move(source_path), std::move(parent_job));
  if (prepare) prepare(*job);
  register_job(*app, job);
  VL_TRY_STATUS(launch_job(app, job, std::move(body)));
  return id;
}

Result<std::string> start_job_once_begun(const AppPtr& app, JobKind kind, std::string source_path,
                                         std::optional<std::string> parent_job, JobBegin begin, JobWorker body,
                                         const std::function<void(Job&)>& prepare) {
  std::string id = next_job_id(*app, job_kind_name(kind));
  JobPtr job = new_job(id, kind, std::move(source_path), std::move(parent_job));
  if (prepare) prepare(*job);
  // The starter waits for `begin` on the job's thread; that thread then waits for the job to
  // be registered before it goes on.
  struct Handshake {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Status> begun;
    bool registered = false;
  };
  auto handshake = std::make_shared<Handshake>();
  auto task = [app, job, handshake, begin = std::move(begin), body = std::move(body)] {
    Status begun;
    try {
      begun = begin(job);
    } catch (const std::exception& e) {
      begun = fail(internal_error(fmt::format("job start failed: {}", e.what())));
    } catch (...) {
      begun = fail(internal_error("job start failed"));
    }
    const bool ok = begun.has_value();
    {
      std::unique_lock lock(handshake->mutex);
      handshake->begun = std::move(begun);
      handshake->changed.notify_all();
      if (!ok) return;
      handshake->changed.wait(lock, [&] { return handshake->registered; });
    }
    const std::optional<std::string> held = app->hold_unlocked_mapping(job_status_snapshot(*job).source_path);
    run_job_task(app, job, body, held);
  };
  VL_TRY_STATUS(app->executor.spawn(job_thread_name(id), std::move(task), [job] { job->request_cancel(); }));
  std::unique_lock lock(handshake->mutex);
  handshake->changed.wait(lock, [&] { return handshake->begun.has_value(); });
  if (!*handshake->begun) return std::unexpected(handshake->begun->error());
  register_job(*app, job);
  handshake->registered = true;
  handshake->changed.notify_all();
  return id;
}

}  // namespace vl::app
