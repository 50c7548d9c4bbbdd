#include "app/job.h"

#include <chrono>
#include <thread>

namespace vl::app {

// The return after the switch serves values outside the enumeration, which are named like a scan.
std::string_view job_kind_name(JobKind kind) {
  switch (kind) {
    case JobKind::Scan: return "scan";
    case JobKind::Recover: return "recover";
    case JobKind::Surface: return "surface";
    case JobKind::Decrypt: return "decrypt";
    case JobKind::Image: return "image";
  }
  return "scan";
}

std::string_view job_state_name(JobState state) {
  switch (state) {
    case JobState::Running: return "running";
    case JobState::Done: return "done";
    case JobState::Cancelled: return "cancelled";
    case JobState::Failed: return "failed";
  }
  return "running";
}

// The status is filled from the members, because the parameters have already been moved from. No
// lock is needed while the job is still being built.
Job::Job(std::string job_id, JobKind job_kind, std::string source, std::optional<std::string> parent_job)
    : id(std::move(job_id)), source_path(std::move(source)), kind(job_kind) {
  status.job_id = id;
  status.kind = kind;
  status.state = JobState::Running;
  status.started_at = unix_now_secs();
  status.source_path = source_path;
  status.parent_job = std::move(parent_job);
}

JobPtr new_job(std::string id, JobKind kind, std::string source_path, std::optional<std::string> parent_job) {
  return std::make_shared<Job>(std::move(id), kind, std::move(source_path), std::move(parent_job));
}

JobStatus job_status_snapshot(const Job& job) {
  std::lock_guard lock(job.status_mutex);
  return job.status;
}

SharedRecoveryResults job_status_results(const Job& job) {
  std::lock_guard lock(job.status_mutex);
  return job.status.results;
}

ResultCounts count_results(const RecoveryResults& results) {
  ResultCounts counts;
  counts.total = results.size();
  for (const auto& r : results) {
    const auto outcome = static_cast<size_t>(r.outcome);
    if (outcome < counts.outcomes.size()) ++counts.outcomes[outcome];
    const bool kept = r.output_path && r.outcome != RecoveryOutcome::Failed && r.outcome != RecoveryOutcome::Skipped;
    if (!kept) continue;
    ++counts.written;
    counts.bytes_written =
        counts.bytes_written > UINT64_MAX - r.bytes_written ? UINT64_MAX : counts.bytes_written + r.bytes_written;
  }
  return counts;
}

JobStatus job_status_for_page(Job& job) {
  JobStatus out = job_status_snapshot(job);
  if (out.results) {
    out.result_counts = count_results(*out.results);
    out.results.reset();
  }
  return out;
}

// Takes the lock exclusively, since the set, the log and the version must change together for
// readers. A merge at position 3 with version 7 logs 3 and raises the version to 8; an appended
// candidate raises only the version.
engine::MergeOutcome merge_into_job(Job& job, const RecoveryCandidate& candidate) {
  std::unique_lock lock(job.results_mutex);
  const engine::MergeOutcome outcome = engine::merge_engine_candidates(job.results.set, candidate);
  if (outcome.merged) job.results.replaced.push_back(static_cast<uint32_t>(outcome.index));
  ++job.results.version;
  return outcome;
}

engine::MergeOutcome merge_into_job(Job& job, const RecoveryCandidate& candidate, engine::LiveCopyFilter& filter) {
  std::unique_lock lock(job.results_mutex);
  const engine::MergeOutcome outcome = engine::merge_engine_candidates(job.results.set, candidate, filter);
  // A dropped candidate leaves log and version alone, so followers of the set have nothing to
  // catch up on.
  if (outcome.dropped) return outcome;
  if (outcome.merged) job.results.replaced.push_back(static_cast<uint32_t>(outcome.index));
  ++job.results.version;
  return outcome;
}

size_t job_candidate_count(const Job& job) {
  std::shared_lock lock(job.results_mutex);
  return job.results.set.candidates.size();
}

std::optional<RecoveryCandidate> find_job_candidate(const Job& job, std::string_view candidate_id) {
  std::shared_lock lock(job.results_mutex);
  const auto& set = job.results.set;
  if (auto index = set.by_id.find(candidate_id); index && *index < set.candidates.size())
    return set.candidates[*index];
  return std::nullopt;
}

std::vector<RecoveryCandidate> job_candidates_snapshot(const Job& job) {
  std::shared_lock lock(job.results_mutex);
  return job.results.set.candidates.to_vector();
}

void Job::set_paused(bool value) {
  {
    // The flag is atomic, yet it is set under the mutex: otherwise the change and its wake-up
    // could fall between a worker's check and its sleep, and the worker would sleep on.
    std::lock_guard lock(pause_mutex);
    paused.store(value);
  }
  pause_cv.notify_all();
}

void Job::request_cancel() const {
  {
    std::lock_guard lock(pause_mutex);
    cancel.cancel();
  }
  pause_cv.notify_all();
}

void Job::wait_while_paused() const {
  std::unique_lock lock(pause_mutex);
  // Can return with the job still paused when it was cancelled, so callers have to look at the
  // cancel flag themselves.
  pause_cv.wait(lock, [&] { return !paused.load() || cancel.is_cancelled(); });
}

void wait_while_paused(const Job& job) { job.wait_while_paused(); }

// The message is copied before the error is moved away. The caller sets the state and does any
// locking.
void set_job_error(JobStatus& status, DomainError error) {
  status.error = error.message;
  status.failure = std::move(error);
}

DomainError unknown_job_error() { return DomainError(ErrorKind::Internal, "unknown job"); }
DomainError internal_error(std::string text) { return DomainError(ErrorKind::Internal, std::move(text)); }

int64_t unix_now_secs() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<int64_t>(secs);
}

}  // namespace vl::app
