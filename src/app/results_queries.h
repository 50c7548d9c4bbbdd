// The results questions the page asks about one job: a page of its candidates, the folder
// tree, the summary, duplicates, damaged files, previews and byte views. Each finds the job
// by id and works over its merged candidates as they are at the moment of the call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/results/candidate_filter.h"
#include "app/results/candidate_reader.h"
#include "app/results/damage.h"
#include "app/results/duplicates.h"
#include "app/results/folder_tree.h"
#include "app/results/preview.h"
#include "app/results/query.h"
#include "app/results/summary.h"
#include "domain/error.h"

namespace vl::app {

// "unknown job" (Internal) for an id that names no job; InvalidData "unknown candidate" for a
// candidate id the job does not hold.
[[nodiscard]]
Result<results::CandidatePage> list_candidates_page(const App& app, const std::string& job_id, uint64_t offset,
                                                    uint64_t limit, const results::CandidateFilter& filter,
                                                    results::CandidateSort sort);

[[nodiscard]]
Result<results::ResultSummary> result_summary_core(const App& app, const std::string& job_id,
                                                   const results::CandidateFilter& filter);

[[nodiscard]]
Result<std::vector<results::FolderEntry>> folder_children_core(const App& app, const std::string& job_id,
                                                               std::string_view prefix);

// The analysis the last duplicate search stored, or none before the first.
[[nodiscard]]
Result<std::shared_ptr<const results::DuplicateAnalysis>> duplicate_report_core(const App& app,
                                                                                const std::string& job_id);

// Searches the job's candidates as they are now and stores the analysis in the job.
[[nodiscard]]
Result<std::shared_ptr<const results::DuplicateAnalysis>> find_duplicates_core(const App& app,
                                                                              const std::string& job_id,
                                                                              const CancelFlag& cancel);

// Reads the imaging map, intersects it with the job's candidates and stores the damaged ids.
[[nodiscard]]
Result<results::DamageSummary> damaged_files_core(const App& app, const std::string& job_id,
                                                  const std::string& map_path);

// Reads a candidate through the engine that can read it, from the source at source_path
// (opened anew on every read, as the job holds the path; a virtual RAID id works as well).
results::CandidateReader candidate_reader_for(const App& app, std::string source_path, const CancelFlag& cancel);

[[nodiscard]] Result<results::PreviewPayload> preview_candidate_core(const App& app, const std::string& job_id,
                                                                     const std::string& candidate_id,
                                                                     const CancelFlag& cancel);

[[nodiscard]] Result<results::HexView> read_candidate_bytes_core(const App& app, const std::string& job_id,
                                                                 const std::string& candidate_id, uint64_t offset,
                                                                 uint64_t length, const CancelFlag& cancel);

}  // namespace vl::app
