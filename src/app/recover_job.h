#pragma once

// The recover job: copies chosen candidates of a scan job out to a destination folder.

#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/results/candidate_filter.h"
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
}  // namespace codes

// The byte estimate of the chosen candidates; never 0.
uint64_t recover_byte_estimate(const std::vector<RecoveryCandidate>& candidates);

// Starts a recover job whose parent is the scan job; returns its id at once.
Result<std::string> start_recover_job(const AppPtr& app, const RecoverRequest& request);

}  // namespace vl::app
