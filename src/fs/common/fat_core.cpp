/*
 * Builds runs of clusters and turns them into byte extents. append_cluster grows a run list by one
 * cluster at a time; cluster_extents places a run by passing its first cluster through
 * ClusterGeometry::offset and trims the total to the file size. chain_end_code maps the end of a
 * chain walk to a warning code, with a null pointer for ends that need none.
 */
#include "fs/common/fat_core.h"

namespace vl::fs {

bool append_cluster(ClusterRuns& runs, uint32_t c, size_t max_runs) {
  if (!runs.empty()) {
    auto& last = runs.back();
    // The sum is 64 bits wide so that a run ending at cluster 0xFFFFFFFF cannot wrap and seem to
    // be followed by cluster 0. A run whose count is full makes way for a new one.
    if (uint64_t{last.first} + last.second == c && last.second < UINT32_MAX) {
      ++last.second;
      return true;
    }
  }
  if (runs.size() >= max_runs) return false;
  runs.emplace_back(c, 1);
  return true;
}

std::optional<uint64_t> ClusterGeometry::offset(uint64_t c) const {
  if (!valid(c)) return std::nullopt;
  uint64_t rel, at;
  if (!mul_ok(c - 2, cluster_size, rel) || !add_ok(rel, data_start, rel) || !add_ok(rel, partition_offset, at)) {
    return std::nullopt;
  }
  return at;
}

std::vector<Extent> cluster_extents(const ClusterGeometry& g, const ClusterRuns& runs, uint64_t size) {
  std::vector<Extent> out;
  uint64_t remaining = size;
  for (const auto& [first, count] : runs) {
    if (remaining == 0) break;
    auto at = g.offset(first);
    if (!at) break;
    const uint64_t len = std::min(remaining, g.cluster_size * count);
    if (!out.empty() && !out.back().sparse && out.back().source_offset + out.back().length == *at) {
      out.back().length += len;
    } else {
      out.push_back(Extent{*at, len, false});
    }
    remaining -= len;
  }
  return out;
}

const char* chain_end_code(ChainEnd end) {
  switch (end) {
    case ChainEnd::Complete:
    case ChainEnd::Cancelled: return nullptr;
    case ChainEnd::Cycle: return "fat_chain_cycle";
    case ChainEnd::TooFragmented: return "chain_too_fragmented";
    case ChainEnd::Unreadable: return "fat_unreadable";
    case ChainEnd::EndedEarly: return "chain_shorter_than_size";
    case ChainEnd::Broken: return "fat_chain_broken";
  }
  return nullptr;
}

}  // namespace vl::fs
