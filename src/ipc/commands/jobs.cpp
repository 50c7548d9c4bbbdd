// The job control commands: status, listing, pause and cancel, and a recover job's results a
// page at a time.

#include <array>

#include "app/job_json.h"
#include "app/jobs.h"
#include "ipc/commands/shared_requests.h"

namespace vl::ipc {

namespace {

// Surface scans and decryption never look at the pause flag: reporting a pause for them would
// show the user a pause that never happens.
bool can_pause(app::JobKind kind) {
  // A kind not named here counts as unable to pause, so a new job kind answers false in pause_job
  // until it is added.
  return kind == app::JobKind::Scan || kind == app::JobKind::Recover || kind == app::JobKind::Image;
}

// Both members are required: a request without paused is refused, not read as a resume.
struct PauseReq {
  std::string jobId;
  bool paused = false;
};
constexpr auto kPauseRecord =
    request<PauseReq>("PauseReq", field<&PauseReq::jobId>("jobId"), field<&PauseReq::paused>("paused"));

[[nodiscard]] Reply pause_job(const app::AppPtr& app, const PauseReq& req) {
  auto job = app::find_job(*app, req.jobId);
  if (!job) return rejected(job.error());
  // This test comes before set_job_paused, so the pause flag of a job of another kind is left
  // alone. The page gets a plain false for it, not an error; an unknown id has been rejected just
  // above.
  if (!can_pause((*job)->kind)) return "false";
  auto changed = app::set_job_paused(*app, req.jobId, req.paused);
  if (!changed) return rejected(changed.error());
  return *changed ? "true" : "false";
}

Reply cancel_job(const app::AppPtr& app, const JobReq& req) {
  auto done = app::cancel_job(*app, req.jobId);
  if (!done) return rejected(done.error());
  // Success has no data to carry, so the reply is the JSON null.
  return "null";
}

Reply job_status(const app::AppPtr& app, const JobReq& req) {
  auto status = app::job_status_counted(*app, req.jobId);
  if (!status) return rejected(status.error());
  return written([&](json::Writer& w) { app::write_job_status(w, *status); });
}

[[nodiscard]] Reply list_jobs(const app::AppPtr& app) {
  auto jobs = app::list_jobs_counted(*app);
  return written([&](json::Writer& w) {
    // Each element goes through the same writer as the job_status reply, so the two have one
    // shape. Without jobs the reply is an empty array.
    w.begin_array();
    for (const auto& status : jobs) app::write_job_status(w, status);
    w.end_array();
  });
}

// The order must follow the numbering of RecoveryOutcome, because job_results casts the index back
// to the enum: a match at index 2 becomes static_cast<RecoveryOutcome>(2), which has to be
// ExtractedUnverified. The array stands above kResultsRecord, whose outcome field keeps a span of
// it.
const std::array<std::string_view, 6> kOutcomeTexts{
    recovery_outcome_text(RecoveryOutcome::Recovered),
    recovery_outcome_text(RecoveryOutcome::PartiallyRecovered),
    recovery_outcome_text(RecoveryOutcome::ExtractedUnverified),
    recovery_outcome_text(RecoveryOutcome::LikelyUnrecoverable),
    recovery_outcome_text(RecoveryOutcome::Failed),
    recovery_outcome_text(RecoveryOutcome::Skipped)};

// Members not sent keep these initial values, so a request with just a jobId asks for
// kMaxResultPage results from offset 0, of any outcome.
struct ResultsReq {
  std::string jobId;
  uint64_t offset = 0;
  uint64_t limit = app::kMaxResultPage;
  std::optional<std::string> outcome;
};
const auto kResultsRecord = request<ResultsReq>(
    "ResultsReq", field<&ResultsReq::jobId>("jobId"), field<&ResultsReq::offset>("offset", Presence::Defaulted),
    field<&ResultsReq::limit>("limit", Presence::Defaulted),
    field<&ResultsReq::outcome>("outcome", Presence::Optional, kOutcomeTexts));

[[nodiscard]] Reply job_results(const app::AppPtr& app, const ResultsReq& req) {
  std::optional<RecoveryOutcome> outcome;
  if (req.outcome) {
    for (size_t i = 0; i < kOutcomeTexts.size(); ++i) {
      // The reader accepts just the texts of kOutcomeTexts, so a text that was sent finds its
      // match. An empty outcome therefore means that the page sent none.
      if (kOutcomeTexts[i] == *req.outcome) outcome = static_cast<RecoveryOutcome>(i);
    }
  }
  auto page = app::job_results_page(*app, req.jobId, req.offset, req.limit, outcome);
  if (!page) return rejected(page.error());
  return written([&](json::Writer& w) { app::write_result_page(w, *page); });
}

const CommandRegistration kPauseJob{sync_command("pause_job", kPauseRecord, pause_job)};
const CommandRegistration kCancelJob{sync_command("cancel_job", kJobRecord, cancel_job)};
const CommandRegistration kJobStatus{sync_command("job_status", kJobRecord, job_status)};
const CommandRegistration kListJobs{sync_command("list_jobs", list_jobs)};
const CommandRegistration kJobResults{sync_command("job_results", kResultsRecord, job_results)};

}  // namespace

}  // namespace vl::ipc
