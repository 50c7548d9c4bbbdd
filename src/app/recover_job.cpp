#include "app/recover_job.h"

#include <algorithm>
#include <optional>
#include <shared_mutex>
#include <thread>

#include <oneapi/tbb/parallel_for.h>

#include "app/destination.h"
#include "app/job_results.h"
#include "app/jobs.h"
#include "app/progress.h"
#include "app/sessions.h"
#include "app/sources.h"
#include "platform/executor.h"
#include "platform/this_process.h"
#include "safety/output.h"

namespace vl::app {
namespace {

// At most this many written files, or bytes, wait for their common flush: the flushes of the
// file system are what a recovery of many small files waits for. Each file waiting holds two
// descriptors (its own and its folder's), in this batch and the one being proven (a named
// batch that waits for the flush of its names holds none), so a batch holds no more files than
// an eighth of the descriptors the process may open (128 files under the usual limit of 1,024;
// kRecoverFewestBatchFiles where none is known).
constexpr size_t kRecoverMostBatchFiles = 4096;
constexpr size_t kRecoverFewestBatchFiles = 64;
// The bytes: each flush costs a commit of its own beside writing out what it holds, and a batch
// of large files is proven while the next one is written. At 64 MiB a recovery of 2 GiB of
// 32 MiB files flushed 33 times for what one flush of the peers makes durable.
constexpr uint64_t kRecoverBatchBytes = 256 << 20;

size_t recover_batch_files() {
  const std::optional<uint64_t> limit = platform::open_files_limit();
  if (!limit) return kRecoverFewestBatchFiles;
  return static_cast<size_t>(std::clamp<uint64_t>(*limit / 8, kRecoverFewestBatchFiles, kRecoverMostBatchFiles));
}
// Files are written this many at a time on every core: the opens, folders and writes of one
// small file cost more than its bytes, and one thread writing them one after another was
// what a recovery of many small files waited for.
constexpr size_t kRecoverWriteGroup = 32;

struct RecoverState {
  // Packed as the scan keeps them: each is unpacked when its turn comes, so the job holds a
  // few dozen bytes for a file waiting to be copied rather than the whole candidate.
  CandidateStore candidates;
  std::string destination;
  engine::OutputLayout layout = engine::OutputLayout::Original;
  BlockSourcePtr source;
  JobPtr scan;
  RecoverRequest request;
  // Whether the scan's content check still had verdicts to give when the files were chosen.
  bool chosen_before_verdicts = false;
};

[[nodiscard]] Result<CandidateStore> collect_candidates(const Job& scan, const RecoverRequest& request);

bool content_check_pending(const Job& scan) {
  std::lock_guard lock(scan.status_mutex);
  return scan.status.content_check && scan.status.content_check->pending > 0;
}

// Waits while the scan's content check still has verdicts to give, unless the recovery is
// cancelled first. A verdict can give a found file another kind, which names its copy and the
// copy's folder, and lowers its confidence: a recovery started while the check runs copies the
// files as the check leaves them, not as the listing showed them before.
void wait_for_content_check(const Job& scan, const Job& recovery) {
  std::unique_lock lock(scan.status_mutex);
  while (scan.status.content_check && scan.status.content_check->pending > 0 && !recovery.cancel.is_cancelled()) {
    // The recovery's cancel is not told here: a bounded wait sees it.
    scan.content_check_changed.wait_for(lock, std::chrono::milliseconds(100));
  }
}

void recover_worker(const AppPtr& app, const JobPtr& job, RecoverState& state) {
  if (state.chosen_before_verdicts) wait_for_content_check(*state.scan, *job);
  if (state.chosen_before_verdicts && !job->cancel.is_cancelled()) {
    // The same choice again over the judged entries (entries are never removed, so every
    // chosen id is still there; a filter by type may now match other files).
    if (auto judged = collect_candidates(*state.scan, state.request)) state.candidates = std::move(*judged);
  }
  engine::RecoverContext context;
  context.registry = app->engines;
  context.validator = app->engines->validator;
  context.media_probe = app->engines->media_probe;
  context.verdicts = app->engines->verdicts;
  context.readback_limit = engine::kDefaultReadbackLimit;
  context.layout = state.layout;
  // A batch's files are read back and checked on every core: the decode of each is most of
  // what a recovery of many small files costs.
  context.for_each = [&app](size_t count, const std::function<void(size_t)>& body) {
    app->executor.compute([&] {
      tbb::parallel_for(
          size_t{0}, count, [&](size_t i) { body(i); }, tbb::simple_partitioner());
    });
  };
  const uint64_t estimate = recover_byte_estimate(state.candidates);
  auto reporter = scan_progress_callback(*app, *job);
  // Files a killed run left half written under their temporary names.
  if (std::string removed = safety::clean_partial_leftovers(state.destination); !removed.empty()) {
    std::lock_guard lock(job->status_mutex);
    job->status.warnings.push_back(std::move(removed));
  }

  // One result for each file: its room is taken once, not grown by doubling.
  RecoveryResults results;
  results.reserve(state.candidates.size());
  uint64_t bytes_done = 0;
  // Files are written a batch at a time and made durable together: one flush of the file
  // system instead of one per file, which on most devices costs as much as the whole write
  // of a small file. A batch's contents are flushed before its files are named, and its names
  // before its results are reported: the flush of the next batch's contents stands for both,
  // so a job of n batches flushes n + 1 times. Nothing is reported before its file and name
  // are durable.
  std::vector<engine::PendingCopy> batch;
  uint64_t batch_bytes = 0;
  std::optional<safety::OutputBatch> flush;
  // The last batch is flushed, read back, checked and named on a task of the executor while
  // the next one is written; the results of the batch named before it are taken, in order,
  // before the next batch goes the same way. The wait is the group's own, never a wait inside
  // the compute arena: there a thread that is proving the batch could take up the wait for
  // itself and never return.
  platform::TaskGroup proving(app->executor, job_thread_name(job->id), 1);
  bool in_flight = false;
  std::vector<engine::PendingCopy> proving_batch;
  std::optional<safety::OutputBatch> proving_flush;
  // The batch named last, whose names wait for the next flush, and the flush it was made with.
  std::optional<engine::NamedCopyBatch> awaiting;
  std::optional<safety::OutputBatch> awaiting_flush;
  std::vector<engine::RecoveryResult> proved;
  const auto settle_awaiting = [&] {
    if (!awaiting) return;
    for (auto& result : engine::settle_copy_out_batch(std::move(*awaiting), *awaiting_flush)) {
      proved.push_back(std::move(result));
    }
    awaiting.reset();
    awaiting_flush.reset();
  };
  // Files already written are proven whatever happens to the job meanwhile.
  const CancelFlag keep_going;
  auto take_proved = [&] {
    if (!in_flight) return;
    (void)proving.wait();  // the proof answers in `proved`, never with an error
    in_flight = false;
    for (auto& result : proved) {
      // Only files that were kept count as written.
      if (result.output_path) {
        bytes_done = (bytes_done > UINT64_MAX - result.bytes_written) ? UINT64_MAX : bytes_done + result.bytes_written;
      }
      results.push_back(std::move(result));
      reporter->report(JobProgress{JobPhase::Recovering, "hybrid", bytes_done, estimate, results.size(), 0});
    }
    proved.clear();
  };
  // wait: also the batch just closed is proven, named and settled before this returns (at the
  // end, and before a pause or a cancel).
  auto finish_batch = [&](bool wait) {
    take_proved();
    if (!batch.empty()) {
      proving_batch = std::move(batch);
      proving_flush = std::move(flush);
      flush.reset();
      // The next batch's flush is opened before this one's files are named, so that what it
      // reports covers those names too.
      if (!wait) flush.emplace(state.destination);
      in_flight = true;
      proving.run([&, wait]() -> Status {
        engine::NamedCopyBatch named = engine::prove_copy_out_batch(context, std::move(proving_batch), *proving_flush,
                                                                    keep_going, awaiting ? &*awaiting : nullptr);
        settle_awaiting();
        awaiting = std::move(named);
        awaiting_flush = std::move(proving_flush);
        proving_flush.reset();
        if (wait) settle_awaiting();
        return {};
      });
    } else if (wait && awaiting) {
      settle_awaiting();
      in_flight = true;
    }
    batch.clear();
    batch_bytes = 0;
    if (wait) take_proved();
  };
  const CandidateStore& all = state.candidates;
  const size_t batch_files = recover_batch_files();
  std::vector<engine::PendingCopy> group;
  for (size_t next = 0; next < all.size();) {
    if (job->paused.load() || job->cancel.is_cancelled()) finish_batch(true);
    job->wait_while_paused();
    if (job->cancel.is_cancelled()) break;
    if (!flush) flush.emplace(state.destination);
    // The next files, as many as the batch has room for in files and, by their lengths, in
    // bytes (one at least); they join the batch in their order.
    size_t end = next;
    uint64_t planned = batch_bytes;
    const size_t room = std::min(kRecoverWriteGroup, batch_files - batch.size());
    while (end < all.size() && end - next < room) {
      const uint64_t length = candidate_data_length(all[end]);
      if (end > next && (length > kRecoverBatchBytes || planned + length > kRecoverBatchBytes)) break;
      planned += std::min(length, kRecoverBatchBytes);
      ++end;
    }
    group.clear();
    group.resize(end - next);
    const auto write_one = [&](size_t k) {
      const RecoveryCandidate candidate = all[next + k];
      group[k] = engine::begin_copy_out(context, *state.source, candidate, state.destination, job->cancel);
    };
    if (group.size() == 1) {
      write_one(0);
    } else {
      context.for_each(group.size(), write_one);
    }
    for (engine::PendingCopy& copy : group) {
      batch_bytes += copy.result.bytes_written;
      batch.push_back(std::move(copy));
    }
    next = end;
    if (batch.size() >= batch_files || batch_bytes >= kRecoverBatchBytes) finish_batch(false);
  }
  finish_batch(true);
  // A job whose files could not be written is not told as a plain success, and one that
  // wrote no file at all has failed.
  size_t failed = 0, written = 0;
  for (const auto& r : results) {
    failed += r.outcome == RecoveryOutcome::Failed ? 1 : 0;
    written += r.output_path ? 1U : 0U;
  }
  JobState final_state = job->cancel.is_cancelled() ? JobState::Cancelled : JobState::Done;
  if (final_state == JobState::Done && failed > 0 && written == 0) final_state = JobState::Failed;
  finish_job(*app, *job, final_state, [&](JobStatus& s) {
    if (failed > 0) {
      s.warnings.push_back(std::string(codes::kRecoverFilesFailed) + ":" + std::to_string(failed));
      s.error = std::to_string(failed) + " of " + std::to_string(results.size()) + " files could not be recovered";
      // The job's error kind is that of its first failed file.
      for (const auto& r : results) {
        if (r.outcome == RecoveryOutcome::Failed && r.error) {
          s.failure = DomainError(*r.error, *s.error);
          break;
        }
      }
    }
    s.results = std::make_shared<const RecoveryResults>(std::move(results));
  });
}

// The chosen candidates, packed. The scan's entries are read one at a time under its lock,
// never copied out whole: a recovery of every found file would otherwise hold the whole set
// unpacked, twice, while it starts.
[[nodiscard]] Result<CandidateStore> collect_candidates(const Job& scan, const RecoverRequest& request) {
  CandidateStore chosen;
  if (request.allMatching) {
    const results::CandidateFilter filter = request.filter.value_or(results::CandidateFilter{});
    const results::FilterSets sets = snapshot_filter_sets(scan);
    std::shared_lock lock(scan.results_mutex);
    const CandidateStore& all = scan.results.set.candidates;
    for (size_t i = 0; i < all.size(); ++i) {
      const RecoveryCandidate c = all[i];
      if (results::candidate_matches_filter(c, filter, sets)) chosen.push_back(c);
    }
  }
  for (const std::string& id : request.candidateIds) {
    auto c = find_job_candidate(scan, id);
    if (!c) return std::unexpected(DomainError(ErrorKind::InvalidData, std::string(codes::kUnknownCandidate) + id));
    chosen.push_back(*c);
  }
  return chosen;
}

}  // namespace

uint64_t candidate_data_length(const RecoveryCandidate& c) {
  if (c.inline_data) return c.inline_data->size();
  uint64_t total = 0;
  for (const Extent& e : c.source_extents) total = (total > UINT64_MAX - e.length) ? UINT64_MAX : total + e.length;
  if (c.size_estimate) total = std::min(total, *c.size_estimate);
  return total;
}

uint64_t recover_bytes_needed(const CandidateList& candidates) {
  uint64_t total = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const uint64_t n = candidate_data_length(candidates[i]);
    total = (total > UINT64_MAX - n) ? UINT64_MAX : total + n;
  }
  return total;
}

uint64_t recover_byte_estimate(const CandidateList& candidates) {
  const uint64_t total = recover_bytes_needed(candidates);
  return total == 0 ? 1 : total;
}

Result<std::string> start_recover_job(const AppPtr& app, const RecoverRequest& request) {
  VL_TRY(auto scan, find_job(*app, request.jobId));
  const JobPtr scan_job = scan;
  const auto verdict = check_destination_core(*app, scan_job->source_path, request.destDir, request.allowSameDisk);
  if (!verdict.ok) {
    return std::unexpected(
        DomainError(verdict.code.value_or(ErrorKind::DestinationInvalid),
                    safety::refusal_message(app->host, codes::kDestinationRejected, request.destDir, verdict)));
  }
  const bool before_verdicts = content_check_pending(*scan_job);
  VL_TRY(auto chosen, collect_candidates(*scan_job, request));
  // Refuse a selection that cannot fit rather than fill the destination part way.
  if (const uint64_t need = recover_bytes_needed(chosen); verdict.free_bytes && need > *verdict.free_bytes) {
    return std::unexpected(DomainError(ErrorKind::LimitExceeded, std::string(codes::kRecoverNotEnoughSpace) +
                                                                     ": need " + std::to_string(need) + " bytes, " +
                                                                     std::to_string(*verdict.free_bytes) + " free"));
  }
  VL_TRY(auto source, resolve_source(*app, scan_job->source_path));
  // Another image at the same path or another disk in the same slot would hand out other
  // bytes under the scan's extents: refuse instead of copying them.
  if (scan_job->source_fingerprint.valid() && scan_job->source_fingerprint.get() != source_head_fingerprint(*source)) {
    return std::unexpected(DomainError(ErrorKind::TargetUnstable, std::string(codes::kSourceChangedSinceScan)));
  }
  auto state = std::make_shared<RecoverState>(RecoverState{std::move(chosen), request.destDir, request.layout,
                                                           std::move(source), scan_job, request, before_verdicts});
  return start_job(
      app, JobKind::Recover, scan_job->source_path, scan_job->id,
      [state](const AppPtr& a, const JobPtr& j) { recover_worker(a, j, *state); },
      [&verdict](Job& job) {
        job.status.warnings.insert(job.status.warnings.end(), verdict.warnings.begin(), verdict.warnings.end());
      });
}

}  // namespace vl::app
