// Counts and byte totals of the candidates that pass a filter.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/results/candidate_filter.h"
#include "app/results/candidate_set.h"
#include "app/results/query.h"
#include "domain/records.h"

namespace vl::app::results {

struct SummaryBucket {
  std::string key;
  uint64_t count = 0;
  uint64_t bytes = 0;

  friend bool operator==(const SummaryBucket&, const SummaryBucket&) = default;
};

// JSON keys in field order: total, bytes, byCategory, byConfidence, deleted, existing,
// withPath, carved, timeline, undated, duplicateExtra (left out when absent).
struct ResultSummary {
  uint64_t total = 0;
  uint64_t bytes = 0;
  std::vector<SummaryBucket> by_category;
  std::vector<SummaryBucket> by_confidence;
  uint64_t deleted = 0;
  uint64_t existing = 0;
  uint64_t with_path = 0;
  uint64_t carved = 0;
  std::vector<SummaryBucket> timeline;
  uint64_t undated = 0;
  std::optional<SummaryBucket> duplicate_extra;  // present once a duplicate search has run

  friend bool operator==(const ResultSummary&, const ResultSummary&) = default;
};

using BucketMap = std::map<std::string, std::pair<uint64_t, uint64_t>>;  // key -> (count, bytes)

// One pass over the candidates that pass the filter, answered from the job's indexes.
ResultSummary summarize_results(CandidateIndex& index, const CandidateSetView& view, const FilterSets& sets,
                                const CandidateFilter& filter);
// The same count straight from the candidates.
ResultSummary summarize_results_plain(std::span<const RecoveryCandidate> candidates, const FilterSets& sets,
                                      const CandidateFilter& filter);

// Count descending; equal counts in ascending key byte order.
std::vector<SummaryBucket> summarize_buckets(const BucketMap& buckets);
// "2021-03" (UTC); none for negative times and times after 9999-12-31T23:59:59Z.
std::optional<std::string> month_key(int64_t unix_seconds);

}  // namespace vl::app::results
