// The job table and the job lifecycle: ids, registration, lookup, listing, pause, cancel,
// their tasks on the executor and the one way a job ends.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/job.h"

namespace vl::app {

// "<prefix>-<unix seconds>-<counter>", the counter of the App incremented first (the first
// id of a process ends in 1). Virtual RAID ids use the same counter with the prefix "raid".
std::string next_job_id(App& app, std::string_view prefix);

// Inserts the job under its id (an entry with the same id is replaced).
void register_job(App& app, JobPtr job);

// "unknown job" (Internal) for an id that names no job.
[[nodiscard]] Result<JobPtr> find_job(const App& app, const std::string& job_id);

// Every job's status, newest started first; equal start times keep the table's order.
std::vector<JobStatus> list_jobs_sorted(const App& app);

// Sets or clears the pause flag of a running job and sends the paused event; false (and no
// event) when the job has already ended.
[[nodiscard]] Result<bool> set_job_paused(App& app, const std::string& job_id, bool paused);

// Sets the job's cancel flag; the worker notices it and ends the job.
[[nodiscard]] Status cancel_job(const App& app, const std::string& job_id);

[[nodiscard]] Result<JobStatus> job_status(const App& app, const std::string& job_id);
// The status as the page reads it: the results counted, not listed (job_status_for_page).
[[nodiscard]] Result<JobStatus> job_status_counted(const App& app, const std::string& job_id);
std::vector<JobStatus> list_jobs_counted(const App& app);

// At most this many results in one page.
inline constexpr uint64_t kMaxResultPage = 1000;
// A page of a job's results from offset, at most limit of them (capped at kMaxResultPage),
// only those with the given outcome when one is given. A job without results (a scan, or a
// recovery still running) answers an empty page.
[[nodiscard]] Result<ResultPage> job_results_page(const App& app, const std::string& job_id, uint64_t offset,
                                                  uint64_t limit, std::optional<RecoveryOutcome> outcome);

// Ends a job: under its status mutex, lets `store` set the final fields, sets state, sets
// finished_at (unless store did), clears paused; then, with no lock held, runs `before_done`
// (what the job does once its final state can be seen; whatever it throws is ignored), sends
// the done event with a fresh snapshot of the status and tells the App's job-end observers.
// Only the first call for a job has any effect; later ones return false.
bool finish_job(App& app, Job& job, JobState state, const std::function<void(JobStatus&)>& store = {},
                const std::function<void()>& before_done = {});

// The body of a job's task. It ends the job through finish_job. A body that throws, or returns
// without ending the job, leaves the job failed (with finished_at and its done event), never
// running forever.
using JobWorker = std::function<void(const AppPtr& app, const JobPtr& job)>;

// "vl-" + the job id, cut to the 15 bytes a Linux thread name holds: the name of the thread
// while it runs the job.
std::string job_thread_name(std::string_view job_id);

// Runs the job on the App's executor, named for the job; the executor's shutdown cancels it.
// When the executor takes no more work the job ends failed (done event sent) and its text is
// returned (Internal).
[[nodiscard]]
Status launch_job(const AppPtr& app, const JobPtr& job, JobWorker body);

// The steps every starter follows after validating its request: a new id of the kind, the
// job created, prepared by `prepare` (warnings and other initial fields) before anyone can
// see it, registered, and launched. Returns the job id.
[[nodiscard]]
Result<std::string> start_job(const AppPtr& app, JobKind kind, std::string source_path,
                              std::optional<std::string> parent_job, JobWorker body,
                              const std::function<void(Job&)>& prepare = {});

// For a job whose worker must first start something on the job's own thread (a tool that
// dies with the thread that started it): `begin` runs there before anyone can see the job. When
// it fails, that is the starter's error and no job exists; otherwise the job is registered and
// `body` goes on on the same thread, as a launched job. Returns the job id.
using JobBegin = std::function<Status(const JobPtr& job)>;
[[nodiscard]]
Result<std::string> start_job_once_begun(const AppPtr& app, JobKind kind, std::string source_path,
                                         std::optional<std::string> parent_job, JobBegin begin, JobWorker body,
                                         const std::function<void(Job&)>& prepare = {});

}  // namespace vl::app
