// The job control commands: status, listing, pause and cancel.

#include "app/job_json.h"
#include "app/jobs.h"
#include "ipc/commands/shared_requests.h"

namespace vl::ipc {

namespace {

// Surface scans and decryption never look at the pause flag: reporting a pause for them would
// show the user a pause that never happens.
bool can_pause(app::JobKind kind) {
  return kind == app::JobKind::Scan || kind == app::JobKind::Recover || kind == app::JobKind::Image;
}

struct PauseReq {
  std::string jobId;
  bool paused = false;
};
constexpr auto kPauseRecord =
    request<PauseReq>("PauseReq", field<&PauseReq::jobId>("jobId"), field<&PauseReq::paused>("paused"));

[[nodiscard]] Reply pause_job(const app::AppPtr& app, const PauseReq& req) {
  auto job = app::find_job(*app, req.jobId);
  if (!job) return rejected(job.error());
  if (!can_pause((*job)->kind)) return "false";
  auto changed = app::set_job_paused(*app, req.jobId, req.paused);
  if (!changed) return rejected(changed.error());
  return *changed ? "true" : "false";
}

Reply cancel_job(const app::AppPtr& app, const JobReq& req) {
  auto done = app::cancel_job(*app, req.jobId);
  if (!done) return rejected(done.error());
  return "null";
}

Reply job_status(const app::AppPtr& app, const JobReq& req) {
  auto status = app::job_status(*app, req.jobId);
  if (!status) return rejected(status.error());
  return written([&](json::Writer& w) { app::write_job_status(w, *status); });
}

[[nodiscard]] Reply list_jobs(const app::AppPtr& app) {
  auto jobs = app::list_jobs_sorted(*app);
  return written([&](json::Writer& w) {
    w.begin_array();
    for (const auto& status : jobs) app::write_job_status(w, status);
    w.end_array();
  });
}

const CommandRegistration kPauseJob{sync_command("pause_job", kPauseRecord, pause_job)};
const CommandRegistration kCancelJob{sync_command("cancel_job", kJobRecord, cancel_job)};
const CommandRegistration kJobStatus{sync_command("job_status", kJobRecord, job_status)};
const CommandRegistration kListJobs{sync_command("list_jobs", list_jobs)};

}  // namespace

}  // namespace vl::ipc
