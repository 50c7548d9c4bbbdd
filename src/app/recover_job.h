#pragma once

// The recover job: copies chosen candidates of a scan job out to a destination folder.

#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/results/candidate_filter.h"
#include "domain/candidate_store.h"
#include "domain/error.h"
#include "engine/copy_out.h"

namespace vl::app {

struct RecoverRequest {
  std::string jobId;
  std::vector<std::string> candidateIds;
  std::string destDir;
  bool allMatching = false;
  std::optional<results::CandidateFilter> filter;
  bool allowSameDisk = false;
  engine::OutputLayout layout = engine::OutputLayout::Original;
};

namespace codes {
inline constexpr std::string_view kDestinationRejected = "destination rejected by safety policy";
inline constexpr std::string_view kUnknownCandidate = "unknown candidate ";
inline constexpr std::string_view kSourceChangedSinceScan = "source changed since the scan";
// The destination's free space is below what the chosen files hold:
// "recover_not_enough_space: need N bytes, M free".
inline constexpr std::string_view kRecoverNotEnoughSpace = "recover_not_enough_space";
// Job warnings: leftovers of an interrupted earlier run removed from the destination, and how
// many chosen files could not be recovered ("recover_files_failed:N").
inline constexpr std::string_view kRemovedPartialOutputs = "removed_partial_outputs";
inline constexpr std::string_view kRecoverFilesFailed = "recover_files_failed";
}  // namespace codes

// The bytes a candidate holds: its inline data, else its extents (saturating) limited to
// its size estimate.
uint64_t candidate_data_length(const RecoveryCandidate& candidate);

// The bytes the chosen candidates hold (saturating); 0 when none holds any.
uint64_t recover_bytes_needed(const CandidateList& candidates);

// The byte estimate of the chosen candidates; never 0.
uint64_t recover_byte_estimate(const CandidateList& candidates);

// Starts a recover job whose parent is the scan job; returns its id at once.
[[nodiscard]] Result<std::string> start_recover_job(const AppPtr& app, const RecoverRequest& request);

}  // namespace vl::app
