#include "app/scan_job.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "app/destination.h"
#include "app/jobs.h"
#include "app/progress.h"
#include "app/recover_job.h"
#include "app/sessions.h"
#include "app/sources.h"
#include "domain/candidate_store.h"
#include "domain/kind_lookup.h"
#include "engine/extent_copy.h"
#include "engine/runner.h"
#include "platform/executor.h"
#include "platform/file_system.h"
#include "platform/memory.h"
#include "platform/serial_hand_off.h"

namespace vl::app {
namespace {

// Skips the check as on a machine without the classifier's runtime.
class NoClassifier final : public ContentChecker {
 public:
  bool available() override { return false; }
  bool prepare() override { return false; }
  std::optional<ContentVerdict> classify(FileKind, std::span<const uint8_t>) override { return std::nullopt; }
};

// The App's classifier; the App is held weakly, as the job that uses this is the App's.
class AppClassifier final : public ContentChecker {
 public:
  explicit AppClassifier(const AppPtr& app) : app_(app) {}
  bool available() override {
    const AppPtr app = app_.lock();
    return app && engine::classifier::content_model_available(app->content_model);
  }
  bool prepare() override {
    const AppPtr app = app_.lock();
    return app && engine::classifier::prepare_content_model(app->content_model);
  }
  std::optional<ContentVerdict> classify(FileKind detected, std::span<const uint8_t> head) override {
    const AppPtr app = app_.lock();
    if (!app) return std::nullopt;
    auto prediction = engine::classifier::identify_content(app->content_model, head);
    if (!prediction) return std::nullopt;
    auto verdict = engine::classifier::content_verdict(detected, head, *prediction);
    return ContentVerdict{std::move(verdict.ai_type), verdict.adopt_kind, std::move(verdict.mismatch)};
  }
  std::vector<std::optional<ContentVerdict>> classify_batch(std::span<const FileKind> detected,
                                                            std::span<const std::span<const uint8_t>> heads) override {
    std::vector<std::optional<ContentVerdict>> out(heads.size());
    const AppPtr app = app_.lock();
    if (!app) return out;
    // The inputs' features are made on every core; the model's own pass spreads itself.
    const auto on_every_core = [&app](size_t count, const std::function<void(size_t)>& body) {
      app->executor.compute([&] { tbb::parallel_for(size_t{0}, count, [&](size_t i) { body(i); }); });
    };
    auto predictions = engine::classifier::identify_contents(app->content_model, heads, on_every_core);
    for (size_t i = 0; i < out.size() && i < predictions.size() && i < detected.size(); ++i) {
      if (!predictions[i]) continue;
      auto verdict = engine::classifier::content_verdict(detected[i], heads[i], *predictions[i]);
      out[i] = ContentVerdict{std::move(verdict.ai_type), verdict.adopt_kind, std::move(verdict.mismatch)};
    }
    return out;
  }

 private:
  std::weak_ptr<App> app_;
};

// Keeps at most the first head bytes; refuses more so the engine stops reading early.
class HeadWriter final : public engine::ByteWriter {
 public:
  [[nodiscard]] Status write_all(std::span<const uint8_t> data) override {
    const size_t room = kContentCheckHeadBytes - bytes.size();
    const size_t take = std::min(room, data.size());
    bytes.insert(bytes.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    if (take < data.size()) return fail(ErrorKind::DestinationInvalid, "cap");
    return {};
  }
  std::vector<uint8_t> bytes;
};

// Merges a file system's candidates into the job on a task of their own, in the order they
// came, while the engine goes on to build the next ones. They are handed over in batches, at
// most kBatches at a time, so memory does not grow with the scan. Each batch is a small store
// the engine's thread packs its candidates into (the engine may fill the object it sent
// again): a few dozen bytes each, in one run of memory the merge reads in order. Copies of the
// candidates themselves would pass every text and list of them from core to core, which took
// the engine longer than building them. A candidate of another kind is merged by the sender
// itself once every batch before it is merged: the merge's filter of existing files is only
// read for those, and only ever on one thread at a time. A merge that throws drops the
// batches after it, and the sender sees the exception at its next candidate or at the end, as
// it would have seen it from the merge itself.
class MergeHandOff {
 public:
  // prefetch: called with the id of the candidate that follows the one merged next (see
  // prefetch_merge).
  MergeHandOff(platform::Executor& executor, std::string thread_name, CandidateSink merge,
               std::function<void(std::string_view)> prefetch)
      : merge_(std::move(merge)),
        prefetch_(std::move(prefetch)),
        hand_off_(executor, std::move(thread_name), [this](Batch& batch, size_t count) { merge_batch(batch, count); }),
        batch_(&hand_off_.acquire()) {}
  MergeHandOff(const MergeHandOff&) = delete;
  MergeHandOff& operator=(const MergeHandOff&) = delete;

  void take(RecoveryCandidate&& candidate) {
    if (failed_.load(std::memory_order_acquire)) finish();
    if (candidate.discovery_method != DiscoveryMethod::FilesystemMetadata) {
      finish();
      merge_(std::move(candidate));
      return;
    }
    if (filled_ == kBatch) submit();
    batch_->push_back(candidate);
    ++filled_;
  }

  // Merges everything handed over, then answers the first exception a merge threw.
  void finish() {
    if (filled_ != 0) submit();
    hand_off_.finish();
    if (!failed_.load(std::memory_order_acquire)) return;
    std::exception_ptr error;
    {
      std::lock_guard lock(mu_);
      error = std::exchange(error_, nullptr);
    }
    failed_ = false;
    std::rethrow_exception(error);
  }

 private:
  static constexpr size_t kBatch = 256;
  static constexpr size_t kBatches = 16;
  using Batch = CandidateStore;

  // Hands the batch being filled over and takes the next one the merge is done with.
  void submit() {
    hand_off_.submit(filled_);
    filled_ = 0;
    batch_ = &hand_off_.acquire();
    batch_->reuse();
  }
  // The merge of the first `count` candidates of a batch; never on two threads at once.
  void merge_batch(Batch& batch, size_t count) {
    if (failed_.load(std::memory_order_acquire)) return;
    try {
      for (size_t i = 0; i < count; ++i) {
        batch.read(i, unpacked_);
        if (i + 1 < count) prefetch_(batch.candidate_id(i + 1));
        merge_(std::move(unpacked_));
      }
    } catch (...) {
      std::lock_guard lock(mu_);
      error_ = std::current_exception();
      failed_.store(true, std::memory_order_release);
    }
  }

  CandidateSink merge_;
  std::function<void(std::string_view)> prefetch_;
  RecoveryCandidate unpacked_;  // each candidate of a batch in turn, on the merge's task
  std::mutex mu_;
  std::exception_ptr error_;  // under mu_
  std::atomic<bool> failed_{false};
  size_t filled_ = 0;  // the candidates in the batch being filled
  // Last but one: destroyed before what its task uses, after the batch pointer into it.
  platform::SerialHandOff<Batch, kBatches> hand_off_;
  Batch* batch_;  // the batch being filled
};

bool needs_check(const RecoveryCandidate& c) {
  const bool settled = c.detected_type != FileKind::Unknown &&
                       c.discovery_method != DiscoveryMethod::FilesystemMetadata && c.confidence == Confidence::High;
  return !settled && candidate_data_length(c) > 0;
}

// Called with job.results_mutex held for writing.
void apply_verdict_locked(Job& job, const std::string& candidate_id, const ContentVerdict& verdict) {
  auto& set = job.results.set;
  const auto index = set.by_id.find(candidate_id);
  if (!index || *index >= set.candidates.size()) return;
  RecoveryCandidate c = set.candidates[*index];
  // An empty ai_type is a guess the candidate's own structure set aside: no reason to show.
  if (!verdict.ai_type.empty() &&
      std::find(c.confidence_reasons.begin(), c.confidence_reasons.end(), verdict.ai_type) ==
          c.confidence_reasons.end()) {
    c.confidence_reasons.push_back(verdict.ai_type);
  }
  if (verdict.adopt) c.detected_type = *verdict.adopt;
  if (verdict.mismatch) {
    c.warnings.push_back(*verdict.mismatch);
    if (c.confidence != Confidence::Unknown) c.confidence = Confidence::Low;
  }
  set.candidates.set(*index, c);
  job.results.replaced.push_back(static_cast<uint32_t>(*index));
  ++job.results.version;
}

using results::ContentCheckState;

// The check's progress record: checked of selected.
JobProgress check_progress(const ContentCheckCounts& counts) {
  return JobProgress{JobPhase::Validating, std::string(kContentCheckEngineId), counts.checked, counts.selected,
                     counts.selected, 0};
}

// Stores the counts with their progress record, and sends both: the page learns from them how
// far the check has come, and that nothing waits once it has stopped.
void report_check(App& app, Job& job, const ContentCheckCounts& counts) {
  const JobProgress progress = check_progress(counts);
  {
    std::lock_guard lock(job.status_mutex);
    job.status.content_check = counts;
    job.status.progress = progress;
  }
  job.content_check_changed.notify_all();
  app.events->content_check(job.id, progress, counts);
}

// The positions from `from` that need the check, in set order, until `most` are found or the
// set ends. Each entry must be unpacked to tell, so a window of them at a time is judged on
// every core (readers of the store may unpack at once), then taken in order.
std::vector<uint32_t> positions_to_check(App& app, const CandidateStore& all, size_t from, size_t most) {
  constexpr size_t kWindow = 4096;  // the least judged at once
  constexpr size_t kGrain = 256;
  std::vector<uint32_t> selected;
  std::vector<uint8_t> needed;
  while (from < all.size() && selected.size() < most) {
    const size_t to = from + std::min(all.size() - from, std::max(most - selected.size(), kWindow));
    needed.assign(to - from, 0);
    const auto judge = [&](const tbb::blocked_range<size_t>& r) {
      RecoveryCandidate c;  // read into in turn, reusing its room
      for (size_t i = r.begin(); i < r.end(); ++i) {
        all.read(i, c);
        needed[i - from] = needs_check(c) ? 1 : 0;
      }
    };
    // A window of a few thousand entries is judged in a millisecond on this thread: the
    // workers of a parallel loop would each bring a stack and a heap of their own for it.
    if (to - from <= kWindow) {
      judge(tbb::blocked_range<size_t>(from, to));
    } else {
      app.executor.compute([&] { tbb::parallel_for(tbb::blocked_range<size_t>(from, to, kGrain), judge); });
    }
    for (size_t i = from; i < to && selected.size() < most; ++i) {
      if (needed[i - from]) selected.push_back(static_cast<uint32_t>(i));
    }
    from = to;
  }
  return selected;
}

// The positions of the candidates the check reads, in set order, each marked pending; none
// when nothing needs the check or the classifier cannot run.
// `available`: the answer of the checker's available() when the caller has asked it already.
std::vector<uint32_t> select_for_content_check(App& app, Job& job, ContentChecker& checker,
                                               std::optional<bool> available) {
  // The classifier is asked whether it can run once some candidate needs it and before the
  // whole store is walked: without its runtime the check costs one look at the store.
  size_t first = 0;
  {
    std::shared_lock lock(job.results_mutex);
    const CandidateStore& all = job.results.set.candidates;
    while (first < all.size() && !needs_check(all[first])) ++first;
    if (first == all.size()) return {};
  }
  if (!(available ? *available : checker.available())) return {};
  // Positions, not copies: each candidate is read again when its turn comes (copies of them
  // all would hold megabytes). The engines are done, so positions stay put.
  std::vector<uint32_t> selected;
  {
    std::unique_lock lock(job.results_mutex);
    selected = positions_to_check(app, job.results.set.candidates, first, kContentCheckMaxCandidates);
    auto& checks = job.results.content_check;
    if (checks.size() < job.results.set.candidates.size()) {
      checks.resize(job.results.set.candidates.size(), ContentCheckState::None);
    }
    for (const uint32_t position : selected) checks[position] = ContentCheckState::Pending;
  }
  {
    std::lock_guard lock(job.status_mutex);
    job.status.content_check = ContentCheckCounts{selected.size(), 0, selected.size()};
  }
  job.content_check_changed.notify_all();
  return selected;
}

// Drops the pending marks of a check that cannot run after all (its classifier failed to get
// ready): the job then looks as if the check had never been possible. The page, told at the
// scan's end that the selection waits, is told that nothing was selected: a check of nothing.
void withdraw_content_check(App& app, Job& job, const std::vector<uint32_t>& selected) {
  {
    std::unique_lock lock(job.results_mutex);
    for (const uint32_t position : selected) job.results.content_check[position] = ContentCheckState::None;
  }
  {
    std::lock_guard lock(job.status_mutex);
    job.status.content_check.reset();
  }
  job.content_check_changed.notify_all();
  const ContentCheckCounts none;
  app.events->content_check(job.id, check_progress(none), none);
}

// The bytes of a candidate's head: its size, up to the head's bound (the bound where the size
// is not known).
size_t head_bound(const RecoveryCandidate& candidate) {
  return static_cast<size_t>(
      std::min<uint64_t>(candidate.size_estimate.value_or(kContentCheckHeadBytes), kContentCheckHeadBytes));
}

// Reads, classifies and judges the selected candidates, a batch at a time, marking each batch
// checked as its verdicts are stored. The classifier is made ready at the first batch; if it
// cannot be, the selection is withdrawn. A cancel ends it; what was not checked by then is
// no longer pending, and the last report says so.
ContentCheckWork check_selected(App& app, Job& job, const BlockSource& source, ContentChecker& checker,
                                const std::vector<uint32_t>& selected) {
  ContentCheckWork work;
  if (selected.empty()) return work;
  work.selected = selected.size();
  const uint64_t total = selected.size();
  ContentCheckCounts counts{total, 0, total};
  // A batch at a time: the heads are read on every core (the source takes reads from many
  // threads), classified in one pass, and the verdicts stored under one lock.
  std::vector<RecoveryCandidate> batch;
  std::vector<HeadWriter> heads;
  std::vector<uint8_t> read;
  size_t start = 0;
  while (start < selected.size()) {
    if (job.cancel.is_cancelled()) break;
    // A listing that holds the results (a page of them, an export, a report) goes first: the
    // batch starts once it has let go, rather than taking every core beside it and then
    // waiting for it to store the verdicts.
    { std::unique_lock after_readers(job.results_mutex); }
    if (job.cancel.is_cancelled()) break;
    // The classifier's session (and the threads of its runtime) comes with the first use.
    if (start == 0) {
      if (!checker.prepare()) {
        withdraw_content_check(app, job, selected);
        return ContentCheckWork{};
      }
      // What the engines freed at the scan's end, and what the session's making freed (the
      // parsed model, the graph before its optimisation), stay in the heaps of the threads
      // that freed them; they go back before the check adds its batches on top.
      platform::return_free_memory();
    }
    batch.clear();
    {
      // Only the verdicts below replace entries, never moving one.
      std::shared_lock lock(job.results_mutex);
      size_t head_bytes = 0;
      while (batch.size() < kContentCheckBatch && start + batch.size() < selected.size()) {
        RecoveryCandidate candidate = job.results.set.candidates[selected[start + batch.size()]];
        const size_t head = head_bound(candidate);
        if (!batch.empty() && head_bytes + head > kContentCheckBatchBytes) break;
        head_bytes += head;
        // What is read from the source ends with the head: the copy would otherwise read a
        // whole piece of the file (up to 1 MiB) for the head's 64 KiB. A staged file is read as
        // its engine reads it, as its size tells that engine where to read it from.
        if (!candidate.staged_path) candidate.size_estimate = head;
        batch.push_back(std::move(candidate));
      }
    }
    const size_t count = batch.size();
    // The previous batch's heads go before these are read; each has room for what it reads,
    // made here rather than on the threads that read, whose heaps would each keep what it
    // held of a batch after it is freed.
    heads.clear();
    heads.resize(count);
    for (size_t k = 0; k < count; ++k) heads[k].bytes.reserve(head_bound(batch[k]));
    read.assign(count, 0);
    app.executor.compute([&] {
      tbb::parallel_for(size_t{0}, count, [&](size_t k) {
        if (job.cancel.is_cancelled()) return;
        const engine::EnginePtr engine = engine::find_engine_for_candidate(*app.engines, batch[k]);
        if (!engine) return;
        read[k] = 1;
        (void)engine->extract(source, batch[k], heads[k], job.cancel);
      });
    });
    if (job.cancel.is_cancelled()) break;
    std::vector<FileKind> kinds;
    std::vector<std::span<const uint8_t>> inputs;
    std::vector<size_t> slots;
    for (size_t k = 0; k < count; ++k) {
      work.extracted += read[k];
      const auto& bytes = heads[k].bytes;
      // Nothing but zeros (or nothing at all) tells the model nothing.
      if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; })) continue;
      kinds.push_back(batch[k].detected_type);
      inputs.emplace_back(bytes);
      slots.push_back(k);
    }
    const auto verdicts = inputs.empty() ? std::vector<std::optional<ContentVerdict>>{}
                                         : checker.classify_batch(kinds, inputs);
    // A cancel during the pass ends the check here: nothing is judged after it.
    if (job.cancel.is_cancelled()) break;
    {
      std::unique_lock lock(job.results_mutex);
      for (size_t v = 0; v < verdicts.size() && v < slots.size(); ++v) {
        if (verdicts[v]) apply_verdict_locked(job, batch[slots[v]].candidate_id, *verdicts[v]);
      }
      for (size_t k = 0; k < count; ++k) job.results.content_check[selected[start + k]] = ContentCheckState::Checked;
    }
    counts.checked += count;
    counts.pending -= count;
    report_check(app, job, counts);
    start += count;
  }
  if (start < selected.size()) {
    {
      std::unique_lock lock(job.results_mutex);
      for (size_t i = start; i < selected.size(); ++i) job.results.content_check[selected[i]] = ContentCheckState::None;
    }
    counts.pending = 0;
    report_check(app, job, counts);
  }
  return work;
}

struct ScanState {
  BlockSourcePtr source;
  ScanOptions options;
  EngineChoice choice = EngineChoice::Auto;
  ContentCheckerPtr checker;
  // Where the outside tools save what they find when the request named no folder: a folder of
  // the job's own below it (made by the tool when it runs).
  std::optional<std::string> default_staging_root;
};

// Whether any candidate of the job keeps a staged file inside folder.
bool keeps_staged_files(Job& job, const std::string& folder) {
  const std::string prefix = folder + "/";
  std::shared_lock lock(job.results_mutex);
  const CandidateStore& all = job.results.set.candidates;
  for (size_t i = 0; i < all.size(); ++i) {
    const RecoveryCandidate c = all[i];
    if (c.staged_path && c.staged_path->starts_with(prefix)) return true;
  }
  return false;
}

void scan_worker(const AppPtr& app, const JobPtr& job, const ScanState& state) {
  {
    std::unique_lock lock(job->results_mutex);
    job->results = JobCandidates{};
  }
  auto reporter = scan_progress_callback(*app, *job);
  // The file systems' existing files, listed or not: what the carver finds at their start is
  // theirs, not lost.
  LiveExtentSet live;
  ScanOptions options = state.options;
  options.live_extents = &live;
  options.executor = &app->executor;
  engine::RunnerOptions runner;
  runner.include_adapters = state.choice != EngineChoice::Auto;
  std::optional<std::string> own_staging;
  if (runner.include_adapters && options.staging_dir.empty() && state.default_staging_root) {
    own_staging = (std::filesystem::path(*state.default_staging_root) / job->id).string();
    options.staging_dir = *own_staging;
  }
  // Whether the classifier can run is asked while the engines run (its runtime library takes
  // a while to load, once per process), so that the scan's end does not wait for it; the
  // answer starts nothing beside the engines, and the session itself comes with the check's
  // first batch. It is asked once the first candidate the check would read has come: a scan
  // that finds nothing to check never loads it. The scan's end asks itself when the task has
  // not begun, and waits for no load under way: the candidates are then selected as if the
  // classifier can run, and the check's first batch, which makes it ready, withdraws the
  // selection when it cannot. A listing of the results is never held up by the load.
  std::atomic<bool> available{false};
  std::atomic<bool> asked{false};
  enum AskState : int { kNotBegun, kAsking, kAnswered };
  std::atomic<int> ask_state{kNotBegun};
  const auto ask = [&] {
    int expected = kNotBegun;
    if (!ask_state.compare_exchange_strong(expected, kAsking)) return;
    available = state.checker->available();
    ask_state = kAnswered;
  };
  platform::TaskGroup asking(app->executor, job_thread_name(job->id), 1);
  // The merge task is the only writer of the results while the engines run (other readers
  // hold the lock), so its look-ahead may read the set without it.
  std::optional<MergeHandOff> merge(
      std::in_place, app->executor, job_thread_name(job->id), scan_candidate_sink(job, &live),
      [&set = job->results.set](std::string_view id) { engine::prefetch_merge(set, id); });
  if (state.checker) {
    runner.unmerged = [&](RecoveryCandidate&& candidate) {
      if (!asked.load(std::memory_order_relaxed) && needs_check(candidate) && !asked.exchange(true)) {
        asking.run([&]() -> Status {
          ask();
          return {};
        });
      }
      merge->take(std::move(candidate));
    };
  } else {
    runner.unmerged = [&](RecoveryCandidate&& candidate) { merge->take(std::move(candidate)); };
  }
  const engine::HybridScanResult run =
      engine::run_engines(*app->engines, *state.source, options, *reporter, job->cancel, runner);
  merge->finish();
  // An image that checks digests stored with it saw the scan's reads out of order: what the
  // check has not seen is read once more in order, so the job says whether the image is the
  // one acquired. Nothing is read when the scan's reads already went through in order. A read
  // error ends the pass without a verdict: the scan reported its read errors already. A quick
  // scan, which reads little of the image, is not made to read all of it for this.
  if (!job->cancel.is_cancelled() && options.mode != ScanMode::MetadataFirst) {
    const uint64_t found = job_candidate_count(*job);
    (void)state.source->finish_integrity_check(job->cancel, [&](uint64_t done, uint64_t total) {
      reporter->report(JobProgress{JobPhase::Validating, std::string(kIntegrityCheckEngineId), done, total, found, 0});
    });
  }
  if (asked.load()) ask();  // nothing when the task has begun

  // The candidates the content check will judge are marked before the scan ends; the check
  // itself runs after the done event, so the results can be listed while it goes on. Where no
  // candidate asked, the selection asks the classifier itself once it finds an entry to check
  // (a merge can leave an entry that none of its parts needed checked).
  const std::optional<bool> available_answer =
      !asked.load() ? std::nullopt : std::optional<bool>(ask_state.load() != kAnswered || available.load());
  const std::vector<uint32_t> to_check = !job->cancel.is_cancelled() && state.checker
                                             ? select_for_content_check(*app, *job, *state.checker, available_answer)
                                             : std::vector<uint32_t>{};
  // The job's own staging folder goes with the job unless a found file is kept in it for the
  // recovery (or a saved session) to copy.
  if (own_staging && (job->cancel.is_cancelled() || !keeps_staged_files(*job, *own_staging))) {
    (void)platform::remove_tree(*own_staging);
  }

  const bool cancelled = job->cancel.is_cancelled() ||
                         std::any_of(run.summaries.begin(), run.summaries.end(),
                                     [](const ScanSummary& s) { return s.cancelled; });
  const bool unstable = std::any_of(run.summaries.begin(), run.summaries.end(),
                                    [](const ScanSummary& s) { return s.unstable_device; });
  const uint64_t count = job_candidate_count(*job);
  // The final state is seen before the session is saved (which reads the summaries from the
  // status); the done event follows the save.
  const bool autosave = app->data_dir && !path_on_source_volume(*app, job->source_path, *app->data_dir);
  finish_job(
      *app, *job, cancelled ? JobState::Cancelled : JobState::Done,
      [&](JobStatus& s) {
        s.summaries = run.summaries;
        s.engine_failures = run.failures;
        s.candidates_found = count;
        if (unstable) s.warnings.emplace_back(codes::kDeviceUnstableStop);
        if (auto integrity = state.source->integrity_warning()) s.warnings.push_back(std::move(*integrity));
      },
      [&] {
        if (autosave) (void)autosave_session(*app, *job, *state.source, autosave_session_path(*app, *job));
      });

  // The hand-off's batches go here rather than at the task's end: a caller that lists the
  // results once the scan is done (and then calls the check off) would otherwise wait for their
  // freeing after its listing, and a server's check does not keep them while it runs.
  merge.reset();

  // The content check, on the job's own task: a cancel (the job's, or the executor's at
  // shutdown) ends it at the next batch. The session saved above is saved again with the
  // verdicts once every candidate has been checked.
  if (to_check.empty()) return;
  (void)check_selected(*app, *job, *state.source, *state.checker, to_check);
  if (autosave && !job->cancel.is_cancelled()) {
    (void)autosave_session(*app, *job, *state.source, autosave_session_path(*app, *job));
  }
}

}  // namespace

std::vector<std::optional<ContentVerdict>> ContentChecker::classify_batch(std::span<const FileKind> detected,
                                                                          std::span<const std::span<const uint8_t>> heads) {
  std::vector<std::optional<ContentVerdict>> out;
  out.reserve(heads.size());
  for (size_t i = 0; i < heads.size(); ++i) {
    out.push_back(classify(i < detected.size() ? detected[i] : FileKind::Unknown, heads[i]));
  }
  return out;
}

ContentCheckerPtr default_content_checker() { return std::make_shared<NoClassifier>(); }

ContentCheckerPtr app_content_checker(const AppPtr& app) { return std::make_shared<AppClassifier>(app); }

Result<ScanOptions> scan_options_for_request(const ScanRequest& request) {
  ScanOptions options;
  options.max_candidates = kScanMaxCandidates;
  for (const std::string& name : request.fileTypes) {
    auto kind = kind_from_name(name);
    if (!kind) return std::unexpected(DomainError(ErrorKind::InvalidData, std::string(codes::kUnknownFileType) + name));
    options.file_kinds.push_back(*kind);
  }
  if (request.stagingDir) options.staging_dir = *request.stagingDir;
  if (!is_virtual_source_id(request.path)) options.source_os_path = request.path;
  options.candidate_size_cap = kScanCarveLengthLimit;
  options.max_consecutive_read_errors = kScanMaxConsecutiveReadErrors;
  options.include_live = request.includeLive;
  options.mode = request.mode;
  return options;
}

namespace {

// The source's head fingerprint, read on a task of its own beside the scan instead of before
// it: the scan does not wait for its reads. Where the executor takes no new task (it is
// shutting down), it is read here.
std::shared_future<std::string> fingerprint_beside(App& app, const BlockSourcePtr& source, std::string thread_name) {
  auto value = std::make_shared<std::promise<std::string>>();
  std::shared_future<std::string> out = value->get_future().share();
  const Status spawned = app.executor.spawn(std::move(thread_name), [value, source] {
    try {
      value->set_value(source_head_fingerprint(*source));
    } catch (...) {
      value->set_exception(std::current_exception());
    }
  });
  if (!spawned) value->set_value(source_head_fingerprint(*source));
  return out;
}

}  // namespace

Result<std::string> start_scan_job(const AppPtr& app, const ScanRequest& request) {
  return start_scan_job(app, request, app_content_checker(app));
}

Result<std::string> start_scan_job(const AppPtr& app, const ScanRequest& request, ContentCheckerPtr checker) {
  VL_TRY(auto source, resolve_source(*app, request.path));
  VL_TRY(auto options, scan_options_for_request(request));
  if (request.stagingDir) {
    const auto verdict = check_destination_core(*app, request.path, *request.stagingDir, false);
    if (!verdict.ok) {
      return std::unexpected(DomainError(verdict.code.value_or(ErrorKind::DestinationInvalid),
                                         safety::refusal_message(app->host, codes::kStagingRejected,
                                                                 *request.stagingDir, verdict)));
    }
  }
  auto state = std::make_shared<ScanState>(ScanState{source, std::move(options), request.engines, std::move(checker), std::nullopt});
  const bool data_on_source = app->data_dir && path_on_source_volume(*app, request.path, *app->data_dir);
  // Without a folder of the request's, the tools stage into the data directory (the folder
  // saved sessions trust), unless that lies on the source.
  if (!request.stagingDir && request.engines != EngineChoice::Auto && app->data_dir && !data_on_source)
    state->default_staging_root = (std::filesystem::path(*app->data_dir) / kStagingFolder).string();
  return start_job(
      app, JobKind::Scan, request.path, std::nullopt,
      [state](const AppPtr& a, const JobPtr& j) { scan_worker(a, j, *state); },
      [&app, &source, data_on_source](Job& job) {
        job.source_fingerprint = fingerprint_beside(*app, source, job_thread_name(job.id));
        if (data_on_source) job.status.warnings.emplace_back(codes::kAppDataOnSourceVolume);
      });
}

ContentCheckWork run_content_check(App& app, Job& job, const BlockSource& source, ContentChecker& checker) {
  const std::vector<uint32_t> selected = select_for_content_check(app, job, checker, std::nullopt);
  return check_selected(app, job, source, checker, selected);
}

}  // namespace vl::app
