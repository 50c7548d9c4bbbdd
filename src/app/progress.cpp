/*
 * Carries a worker's progress into its job's status and, at a limited rate, into the app's events,
 * and builds the sink that merges candidates into the job. A report updates the status under the
 * job's mutex, releases it, and only then takes the reporter's own, so the two are not held
 * together.
 */
#include "app/progress.h"

namespace vl::app {

ProgressReporter::ProgressReporter(App& app, Job& job, Mode mode)
    : app_(app), job_(job), mode_(mode), last_event_(app.clock()) {}

void ProgressReporter::report(const JobProgress& progress) {
  uint64_t count = 0;
  if (mode_ == Mode::Scan) {
    // Waits before taking either lock, so the status can still be read during a pause.
    wait_while_paused(job_);
    count = job_candidate_count(job_);
  }
  {
    std::lock_guard lock(job_.status_mutex);
    job_.status.progress = progress;
    if (mode_ == Mode::Scan) job_.status.candidates_found = count;
  }
  // The event goes out under the reporter's own lock, so one job's events never overlap.
  std::lock_guard lock(mutex_);
  const auto now = app_.clock();
  const auto elapsed = now > last_event_ ? std::chrono::duration_cast<std::chrono::milliseconds>(now - last_event_)
                                         : std::chrono::milliseconds(0);
  // A report dropped here is not sent later, but the status already holds it.
  if (elapsed < kProgressEventInterval) return;
  last_event_ = now;
  app_.events->progress(job_.id, progress, count);
}

std::unique_ptr<ProgressReporter> scan_progress_callback(App& app, Job& job) {
  return std::make_unique<ProgressReporter>(app, job, ProgressReporter::Mode::Scan);
}

std::unique_ptr<ProgressReporter> job_progress_callback(App& app, Job& job) {
  return std::make_unique<ProgressReporter>(app, job, ProgressReporter::Mode::Plain);
}

// The candidate is read, not taken: its producer may fill the same object again.
CandidateSink scan_candidate_sink(JobPtr job, const LiveExtentSet* live) {
  if (!live) {
    return [job = std::move(job)](RecoveryCandidate&& candidate) { merge_into_job(*job, candidate); };
  }
  // Shared, so copies of the sink use one filter; the live set is held by bare pointer and must
  // outlive them.
  auto filter = std::make_shared<engine::LiveCopyFilter>();
  filter->live = live;
  return [job = std::move(job), filter](RecoveryCandidate&& candidate) { merge_into_job(*job, candidate, *filter); };
}

}  // namespace vl::app
