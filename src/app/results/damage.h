// Which candidates overlap the ranges that an imaging run could not read, and by how much.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/results/candidate_filter.h"
#include "domain/candidate_store.h"
#include "domain/error.h"
#include "domain/records.h"

namespace vl::app::results {

inline constexpr uint64_t kImagingMapMaxBytes = 67'108'864;
inline constexpr size_t kDamagedTopLimit = 1'000;

struct UnreadableRange {
  uint64_t start = 0;
  uint64_t end = 0;  // exclusive

  friend bool operator==(const UnreadableRange&, const UnreadableRange&) = default;
};

struct DamagedFile {
  std::string id;
  std::string name;
  uint64_t size = 0;
  uint64_t damaged_bytes = 0;

  friend bool operator==(const DamagedFile&, const DamagedFile&) = default;
};

// JSON keys unreadableBytes, affectedCount, affectedBytes, top.
struct DamageSummary {
  uint64_t unreadable_bytes = 0;
  uint64_t affected_count = 0;
  uint64_t affected_bytes = 0;
  std::vector<DamagedFile> top;  // at most 1,000

  friend bool operator==(const DamageSummary&, const DamageSummary&) = default;
};

// The summary and the full set of hit ids; the job stores the set (FilterSets::damaged).
struct DamageAnalysis {
  DamageSummary summary;
  std::shared_ptr<const CandidateIdSet> damaged_ids;
};

// The text of a map file: a regular file (a FIFO or a device never blocks the call), at
// most 64 MiB, valid UTF-8. SourceReadError with the system's text, or
// "imaging_map_too_large" (InvalidData).
[[nodiscard]] Result<std::string> read_map_text(const std::string& map_path);

// Reads and parses the map file: SourceReadError with the system's text when it cannot be
// read or is not UTF-8, "imaging_map_too_large" (InvalidData) above 64 MiB, the map reader's
// own errors unchanged. Every extent not finished becomes one range, in map order.
[[nodiscard]] Result<std::vector<UnreadableRange>> load_unreadable_ranges(const std::string& map_path);

// Intersects every non-sparse extent of every candidate with the ranges (sorted, disjoint).
DamageAnalysis analyze_damage(const CandidateList& candidates,
                              std::span<const UnreadableRange> ranges);

// damaged_bytes descending, then id ascending in byte order; stable.
void sort_damaged_files(std::vector<DamagedFile>& files);

}  // namespace vl::app::results
