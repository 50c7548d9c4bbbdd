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
std::shared_ptr<results::CandidateIndex> job_index(Job& job) {
  std::lock_guard lock(job.index_mutex);
  if (!job.index) job.index = std::make_shared<results::CandidateIndex>();
  return job.index;
}

DomainError unknown_candidate_error() {
  return DomainError(ErrorKind::InvalidData, std::string(results::kUnknownCandidate));
}

// Hands the engine's bytes to the results sink; a refusal of the sink stops the engine.
class SinkWriter final : public engine::ByteWriter {
 public:
  explicit SinkWriter(results::ByteSink& sink) : sink_(sink) {}
  Status write_all(std::span<const uint8_t> data) override { return sink_.write_all(data); }

 private:
  results::ByteSink& sink_;
};

struct JobAndCandidate {
  JobPtr job;
  RecoveryCandidate candidate;
};

Result<JobAndCandidate> find_candidate(const App& app, const std::string& job_id, const std::string& candidate_id) {
  auto job = find_job(app, job_id);
  if (!job) return std::unexpected(job.error());
  auto candidate = find_job_candidate(**job, candidate_id);
  if (!candidate) return std::unexpected(unknown_candidate_error());
  return JobAndCandidate{std::move(*job), std::move(*candidate)};
}

}  // namespace

Result<results::CandidatePage> list_candidates_page(const App& app, const std::string& job_id, uint64_t offset,
                                                    uint64_t limit, const results::CandidateFilter& filter,
                                                    results::CandidateSort sort) {
  auto job = find_job(app, job_id);
  if (!job) return std::unexpected(job.error());
  const results::FilterSets sets = snapshot_filter_sets(**job);
  auto index = job_index(**job);
  std::shared_lock lock((*job)->results_mutex);
  return results::list_candidates_page(*index, job_candidate_view(**job), sets, offset, limit, filter, sort);
}

Result<results::ResultSummary> result_summary_core(const App& app, const std::string& job_id,
                                                   const results::CandidateFilter& filter) {
  auto job = find_job(app, job_id);
  if (!job) return std::unexpected(job.error());
  const results::FilterSets sets = snapshot_filter_sets(**job);
  auto index = job_index(**job);
  std::shared_lock lock((*job)->results_mutex);
  return results::summarize_results(*index, job_candidate_view(**job), sets, filter);
}

Result<std::vector<results::FolderEntry>> folder_children_core(const App& app, const std::string& job_id,
                                                               std::string_view prefix) {
  auto job = find_job(app, job_id);
  if (!job) return std::unexpected(job.error());
  auto index = job_index(**job);
  std::shared_lock lock((*job)->results_mutex);
  return results::folder_children(*index, job_candidate_view(**job), prefix);
}

Result<std::shared_ptr<const results::DuplicateAnalysis>> duplicate_report_core(const App& app,
                                                                                const std::string& job_id) {
  auto job = find_job(app, job_id);
  if (!job) return std::unexpected(job.error());
  std::shared_lock lock((*job)->duplicates_mutex);
  return (*job)->duplicates;
}

Result<std::shared_ptr<const results::DuplicateAnalysis>> find_duplicates_core(const App& app,
                                                                              const std::string& job_id,
                                                                              const CancelFlag& cancel) {
  auto job = find_job(app, job_id);
  if (!job) return std::unexpected(job.error());
  const std::vector<RecoveryCandidate> candidates = job_candidates_snapshot(**job);
  auto analysis = results::find_duplicates(candidates, candidate_reader_for(app, (*job)->source_path), cancel);
  if (!analysis) return std::unexpected(analysis.error());
  auto stored = std::make_shared<const results::DuplicateAnalysis>(std::move(*analysis));
  std::unique_lock lock((*job)->duplicates_mutex);
  (*job)->duplicates = stored;
  return stored;
}

Result<results::DamageSummary> damaged_files_core(const App& app, const std::string& job_id,
                                                  const std::string& map_path) {
  auto job = find_job(app, job_id);
  if (!job) return std::unexpected(job.error());
  auto ranges = results::load_unreadable_ranges(map_path);
  if (!ranges) return std::unexpected(ranges.error());
  results::DamageAnalysis analysis;
  {
    std::shared_lock lock((*job)->results_mutex);
    analysis = results::analyze_damage((*job)->results.set.candidates, *ranges);
  }
  std::unique_lock lock((*job)->damaged_mutex);
  (*job)->damaged = std::move(analysis.damaged_ids);
  return std::move(analysis.summary);
}

results::CandidateReader candidate_reader_for(const App& app, std::string source_path) {
  return [&app, path = std::move(source_path)](const RecoveryCandidate& candidate, results::ByteSink& sink) -> Status {
    auto source = resolve_source(app, path);
    if (!source) return std::unexpected(source.error());
    engine::EnginePtr engine = app.engines ? engine::find_engine_for_candidate(*app.engines, candidate) : nullptr;
    if (!engine) {
      return std::unexpected(DomainError(ErrorKind::EngineUnavailable, std::string(results::kNoEngineCanExtract)));
    }
    // Nothing sets this flag: a preview or byte view runs to its end once started.
    const CancelFlag cancel;
    SinkWriter writer(sink);
    auto extracted = engine->extract(**source, candidate, writer, cancel);
    if (!extracted) return std::unexpected(extracted.error());
    return {};
  };
}

Result<results::PreviewPayload> preview_candidate_core(const App& app, const std::string& job_id,
                                                       const std::string& candidate_id) {
  auto found = find_candidate(app, job_id, candidate_id);
  if (!found) return std::unexpected(found.error());
  return results::preview_candidate(candidate_reader_for(app, found->job->source_path), found->candidate);
}

Result<results::HexView> read_candidate_bytes_core(const App& app, const std::string& job_id,
                                                   const std::string& candidate_id, uint64_t offset,
                                                   uint64_t length) {
  auto found = find_candidate(app, job_id, candidate_id);
  if (!found) return std::unexpected(found.error());
  return results::read_candidate_bytes(candidate_reader_for(app, found->job->source_path), found->candidate, offset,
                                       length);
}

}  // namespace vl::app
