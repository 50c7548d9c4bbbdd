/*
 * Answers questions about one job by looking it up by id, then reading its candidates under a
 * shared lock on results_mutex or from a copy. Listing, summary and folder queries share one
 * lazily made index per job. Duplicate and damage searches do their work first and take the lock
 * of their own result only to store it. Previews and byte views copy one candidate out and read
 * its content through candidate_reader_for, which joins source, engine and sink.
 */
#include "app/results_queries.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "app/job_results.h"
#include "app/jobs.h"
#include "app/sources.h"
#include "engine/registry.h"

namespace vl::app {

namespace {

// The job's query indexes, made on first use.
std::shared_ptr<results::CandidateIndex> job_index(const App& app, Job& job) {
  // The lock makes two simultaneous first callers share one index. It is released on return, so
  // callers take results_mutex without holding index_mutex.
  std::lock_guard lock(job.index_mutex);
  if (!job.index) job.index = std::make_shared<results::CandidateIndex>(app.executor);
  return job.index;
}

DomainError unknown_candidate_error() {
  return DomainError(ErrorKind::InvalidData, std::string(results::kUnknownCandidate));
}

// Hands the engine's bytes to the results sink; a refusal of the sink stops the engine.
class SinkWriter final : public engine::ByteWriter {
 public:
  explicit SinkWriter(results::ByteSink& sink) : sink_(sink) {}
  [[nodiscard]] Status write_all(std::span<const uint8_t> data) override { return sink_.write_all(data); }

 private:
  // Held by reference: the sink must outlive the writer, which lives only for one extract call
  // below.
  results::ByteSink& sink_;
};

struct JobAndCandidate {
  JobPtr job;
  RecoveryCandidate candidate;
};

// The candidate is handed back by value together with its job, so callers can read its content at
// length without holding a lock on the results.
[[nodiscard]] Result<JobAndCandidate> find_candidate(const App& app, const std::string& job_id, const std::string& candidate_id) {
  VL_TRY(auto job, find_job(app, job_id));
  auto candidate = find_job_candidate(*job, candidate_id);
  if (!candidate) return std::unexpected(unknown_candidate_error());
  return JobAndCandidate{std::move(job), std::move(*candidate)};
}

}  // namespace

Result<results::CandidatePage> list_candidates_page(const App& app, const std::string& job_id, uint64_t offset,
                                                    uint64_t limit, const results::CandidateFilter& filter,
                                                    results::CandidateSort sort) {
  VL_TRY(auto job, find_job(app, job_id));
  // Taken before results_mutex is locked: a duplicate or damage search that ends after this point
  // does not change which candidates this page shows.
  const results::FilterSets sets = snapshot_filter_sets(*job);
  auto index = job_index(app, *job);
  std::shared_lock lock(job->results_mutex);
  results::CandidatePage page =
      results::list_candidates_page(*index, job_candidate_view(*job), sets, offset, limit, filter, sort);
  const auto& checks = job->results.content_check;
  // With no check states stored, page.checks stays empty; otherwise it gets one entry per item, in
  // item order. This runs under the same lock as the listing, so the positions found still match
  // the set.
  if (!checks.empty()) {
    page.checks.reserve(page.items.size());
    for (const RecoveryCandidate& c : page.items) {
      const auto position = job->results.set.by_id.find(c.candidate_id);
      // The states can be fewer than the candidates: with 3 states, a candidate at position 5 is
      // reported as None instead of being read past the end.
      page.checks.push_back(position && *position < checks.size() ? checks[*position]
                                                                  : results::ContentCheckState::None);
    }
  }
  return page;
}

Result<results::ResultSummary> result_summary_core(const App& app, const std::string& job_id,
                                                   const results::CandidateFilter& filter) {
  VL_TRY(auto job, find_job(app, job_id));
  const results::FilterSets sets = snapshot_filter_sets(*job);
  auto index = job_index(app, *job);
  // Held until the counting ends, so no merge can change the candidates halfway through the
  // totals.
  std::shared_lock lock(job->results_mutex);
  return results::summarize_results(*index, job_candidate_view(*job), sets, filter);
}

Result<std::vector<results::FolderEntry>> folder_children_core(const App& app, const std::string& job_id,
                                                               std::string_view prefix) {
  VL_TRY(auto job, find_job(app, job_id));
  auto index = job_index(app, *job);
  std::shared_lock lock(job->results_mutex);
  return results::folder_children(*index, job_candidate_view(*job), prefix);
}

Result<std::shared_ptr<const results::DuplicateAnalysis>> duplicate_report_core(const App& app,
                                                                                const std::string& job_id) {
  VL_TRY(auto job, find_job(app, job_id));
  std::shared_lock lock(job->duplicates_mutex);
  // Hands out shared ownership of a const analysis: a later search swaps the job's pointer, and a
  // caller still holding this one keeps the old analysis unchanged.
  return job->duplicates;
}

Result<std::shared_ptr<const results::DuplicateAnalysis>> find_duplicates_core(const App& app,
                                                                              const std::string& job_id,
                                                                              const CancelFlag& cancel) {
  VL_TRY(auto job, find_job(app, job_id));
  // The search reads file contents and can take long, so it works on a copy and does not hold up
  // merges. Candidates merged after this line are not in the analysis.
  const std::vector<RecoveryCandidate> candidates = job_candidates_snapshot(*job);
  VL_TRY(auto analysis,
         results::find_duplicates(candidates, candidate_reader_for(app, job->source_path, cancel), cancel));
  auto stored = std::make_shared<const results::DuplicateAnalysis>(std::move(analysis));
  // Reached only when the search succeeded; a failed or cancelled one leaves the earlier analysis
  // in place. Of two searches running at once, the last to get here is the one the job keeps,
  // while each caller gets its own.
  std::unique_lock lock(job->duplicates_mutex);
  job->duplicates = stored;
  return stored;
}

Result<results::DamageSummary> damaged_files_core(const App& app, const std::string& job_id,
                                                  const std::string& map_path) {
  VL_TRY(auto job, find_job(app, job_id));
  // The map is read before any lock is taken, and a map that fails to load leaves the stored
  // damaged ids as they were.
  VL_TRY(auto ranges, results::load_unreadable_ranges(map_path));
  results::DamageAnalysis analysis;
  {
    std::shared_lock lock(job->results_mutex);
    analysis = results::analyze_damage(job->results.set.candidates, ranges);
  }
  std::unique_lock lock(job->damaged_mutex);
  // Replaces the ids of an earlier map, with no merging of the two. The ids stay in the job for
  // the filters; the caller gets only the summary.
  job->damaged = std::move(analysis.damaged_ids);
  return std::move(analysis.summary);
}

results::CandidateReader candidate_reader_for(const App& app, std::string source_path, const CancelFlag& cancel) {
  // The reader keeps its own path and cancel flag but only a reference to app, so it must not
  // outlive the App.
  return [&app, path = std::move(source_path), cancel](const RecoveryCandidate& candidate,
                                                       results::ByteSink& sink) -> Status {
    VL_TRY(auto source, resolve_source(app, path));
    // An App without an engine registry ends in the same EngineUnavailable error as a candidate no
    // engine accepts.
    engine::EnginePtr engine = app.engines ? engine::find_engine_for_candidate(*app.engines, candidate) : nullptr;
    if (!engine) {
      return std::unexpected(DomainError(ErrorKind::EngineUnavailable, std::string(results::kNoEngineCanExtract)));
    }
    SinkWriter writer(sink);
    VL_TRY_STATUS(engine->extract(*source, candidate, writer, cancel));
    return {};
  };
}

Result<results::PreviewPayload> preview_candidate_core(const App& app, const std::string& job_id,
                                                       const std::string& candidate_id, const CancelFlag& cancel) {
  VL_TRY(auto found, find_candidate(app, job_id, candidate_id));
  return results::preview_candidate(candidate_reader_for(app, found.job->source_path, cancel), found.candidate, cancel);
}

Result<results::HexView> read_candidate_bytes_core(const App& app, const std::string& job_id,
                                                   const std::string& candidate_id, uint64_t offset, uint64_t length,
                                                   const CancelFlag& cancel) {
  VL_TRY(auto found, find_candidate(app, job_id, candidate_id));
  // Unlike the preview, this call gets the cancel flag only through the reader.
  return results::read_candidate_bytes(candidate_reader_for(app, found.job->source_path, cancel), found.candidate,
                                       offset, length);
}

}  // namespace vl::app
