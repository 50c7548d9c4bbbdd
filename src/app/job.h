// A job: one long operation (scan, recovery, surface scan, decryption, imaging) with its own
// worker thread, cancel and pause flags, its status as commands see it, and, for scans and
// loaded sessions, its merged candidates and the analyses made over them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/results/candidate_set.h"
#include "domain/error.h"
#include "domain/job_reports.h"
#include "domain/records.h"
#include "domain/scan.h"
#include "engine/copy_out.h"
#include "engine/merge.h"

namespace vl::app {

namespace results {
struct DuplicateAnalysis;
class CandidateIndex;
}  // namespace results

enum class JobKind : uint8_t { Scan, Recover, Surface, Decrypt, Image };
enum class JobState : uint8_t { Running, Done, Cancelled, Failed };

// "scan", "recover", "surface", "decrypt", "image"
std::string_view job_kind_name(JobKind kind);
// "running", "done", "cancelled", "failed"
std::string_view job_state_name(JobState state);

// What a recover job's results add up to: the page's tiles, told without the list itself.
struct ResultCounts {
  uint64_t total = 0;
  uint64_t written = 0;        // results that left a file (neither failed nor skipped)
  uint64_t bytes_written = 0;  // of those files
  std::array<uint64_t, 6> outcomes{};  // by RecoveryOutcome, in its order
};

// A recover job's results, in the job's order. Made once, at the job's end, and never changed
// after: the job's status, the done event, the job-end observers and every snapshot share the
// one list instead of each holding a copy of it (a few hundred bytes a recovered file).
using RecoveryResults = std::vector<engine::RecoveryResult>;
using SharedRecoveryResults = std::shared_ptr<const RecoveryResults>;

// One page of a recover job's results, in the job's order; total counts the results the
// request matched, not only those on the page.
struct ResultPage {
  uint64_t total = 0;
  std::vector<engine::RecoveryResult> items;
};

// The counts of a list of results.
ResultCounts count_results(const RecoveryResults& results);

// How far the scan's content check has come: candidates selected for it, those checked, and
// those still waiting. The check goes on after the scan has ended; once it stops early
// (cancelled), nothing waits any more and checked stays below selected.
struct ContentCheckCounts {
  uint64_t selected = 0;
  uint64_t checked = 0;
  uint64_t pending = 0;
};

struct JobStatus {
  std::string job_id;
  JobKind kind = JobKind::Scan;
  JobState state = JobState::Running;
  std::optional<JobProgress> progress;  // the last report; absent until the first
  uint64_t candidates_found = 0;
  std::vector<ScanSummary> summaries;
  std::vector<EngineFailure> engine_failures;
  SharedRecoveryResults results;  // recover jobs only, once ended
  // In a status taken for the page (job_status_for_page), in place of results; the results
  // themselves are paged through job_results_page.
  std::optional<ResultCounts> result_counts;
  std::optional<std::string> error;                            // failed jobs
  // The error the job ended with, where the job knows it: its kind (the history export's code)
  // and where it happened (the support bundle, the page's details). Its message is the text
  // above; a job that knows only a text has none.
  std::optional<DomainError> failure;
  int64_t started_at = 0;
  std::optional<int64_t> finished_at;
  std::string source_path;
  std::optional<std::string> parent_job;
  std::vector<std::string> warnings;
  std::optional<SurfaceReport> surface;
  std::vector<AdviceItem> advice;
  bool paused = false;  // false once the job has ended
  std::optional<std::string> output_path;
  std::optional<ImagingReport> imaging;
  std::optional<ContentCheckCounts> content_check;  // scans whose content check has begun
};

// The job's merged candidates, guarded by Job::results_mutex (readers: shared lock).
// Entries are only ever appended or replaced in place, never removed or moved, so a position
// stays valid for the job's life. Every change raises version; every in-place replacement
// also appends its position to replaced (an append-only log), so an index built over the
// set can follow it without starting again.
struct JobCandidates {
  engine::MergedCandidates set;
  uint64_t version = 0;
  std::vector<uint32_t> replaced;
  // The content check's state of the candidates it selected, by position; the others, and
  // the positions past its end, are None. A byte an entry once a check selects any (a table
  // keyed by position took a node for each, 100,000 of them made and freed at a scan's end).
  std::vector<results::ContentCheckState> content_check;
};

using CandidateIdSet = std::unordered_set<std::string>;

struct Job {
  Job(std::string id, JobKind kind, std::string source_path, std::optional<std::string> parent_job);

  const std::string id;
  const std::string source_path;
  const JobKind kind;
  const CancelFlag cancel;

  // Written by set_paused, read by workers without a lock.
  std::atomic<bool> paused{false};

  // Sets or clears the pause flag and wakes the workers held at a pause point.
  void set_paused(bool value);
  // Sets the cancel flag and wakes the workers held at a pause point.
  void request_cancel() const;
  // Pause point of workers: waits while the job is paused and not cancelled; returns at once
  // when it is resumed or cancelled.
  void wait_while_paused() const;

  mutable std::mutex status_mutex;
  JobStatus status;  // under status_mutex
  // Told whenever status.content_check changes (with status_mutex).
  mutable std::condition_variable content_check_changed;

  mutable std::shared_mutex results_mutex;
  JobCandidates results;  // under results_mutex

  // The last duplicate analysis and the damaged candidate ids: immutable snapshots, replaced
  // as a whole, absent until first made. Lock order: duplicates before damaged, both
  // released before results_mutex is taken.
  mutable std::shared_mutex duplicates_mutex;
  std::shared_ptr<const results::DuplicateAnalysis> duplicates;
  mutable std::shared_mutex damaged_mutex;
  std::shared_ptr<const CandidateIdSet> damaged;

  // The query indexes of the results code, made on first use under index_mutex.
  std::mutex index_mutex;
  std::shared_ptr<results::CandidateIndex> index;

  // The pause point's wake-up; its mutex only orders a flag change before the wake-up.
  mutable std::mutex pause_mutex;
  mutable std::condition_variable pause_cv;

  // Set by the one call of finish_job that ends the job.
  std::atomic<bool> finished{false};

  // Length and head fingerprint of the source as the scan (or its session) saw it, read by
  // recoveries to refuse a swapped source. The future is set before the job is registered; a
  // scan's value is computed beside the scan, so a reader waits for it (get()). Not valid: no
  // fingerprint.
  std::shared_future<std::string> source_fingerprint;
};

using JobPtr = std::shared_ptr<Job>;

// A job in its initial state: running, started now, nothing found, not paused. Not registered.
JobPtr new_job(std::string id, JobKind kind, std::string source_path, std::optional<std::string> parent_job);

// A copy of the status taken under its mutex: never a mixture of two states.
JobStatus job_status_snapshot(const Job& job);
// The same without the per-result list, which is counted instead (result_counts); counted
// outside the lock, from the shared list.
JobStatus job_status_for_page(Job& job);
// The status's results (absent until a recover job has ended), taken under its mutex.
SharedRecoveryResults job_status_results(const Job& job);

// Merges one candidate into the job's set (shared lock not held by the caller); the
// candidate is only read.
engine::MergeOutcome merge_into_job(Job& job, const RecoveryCandidate& candidate);
// As above; a copy of an existing file the filter knows of is dropped.
engine::MergeOutcome merge_into_job(Job& job, const RecoveryCandidate& candidate, engine::LiveCopyFilter& filter);
size_t job_candidate_count(const Job& job);
std::optional<RecoveryCandidate> find_job_candidate(const Job& job, std::string_view candidate_id);
std::vector<RecoveryCandidate> job_candidates_snapshot(const Job& job);

// Pause point of workers (Job::wait_while_paused).
void wait_while_paused(const Job& job);

// Ends the status with `error`: its message as the job's text, the whole error kept beside it.
void set_job_error(JobStatus& status, DomainError error);

// Shared error helpers of the job code.
DomainError unknown_job_error();  // "unknown job" (Internal)
DomainError internal_error(std::string text);
// Unix seconds now; 0 for times before 1970.
int64_t unix_now_secs();

}  // namespace vl::app
