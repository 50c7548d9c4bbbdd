/*
 * Walks the extents once, cutting any that crosses the source's end into a readable part and a
 * sparse part, so that order and total length stay as they were. A running budget, started at
 * size_estimate, tells how much of each extent the copy really takes.
 */
#include "engine/source_bounds.h"

#include <algorithm>
#include <limits>

namespace vl::engine {

BoundedCandidate bound_to_source(const RecoveryCandidate& candidate, uint64_t source_len) {
  BoundedCandidate out{candidate, 0};
  if (candidate.inline_data) return out;
  uint64_t left = candidate.size_estimate.value_or(std::numeric_limits<uint64_t>::max());
  std::vector<Extent> extents;
  extents.reserve(candidate.source_extents.size());
  for (const Extent& e : candidate.source_extents) {
    const uint64_t counted = std::min(e.length, left);
    left -= counted;
    if (e.sparse || e.length == 0) {
      extents.push_back(e);
      continue;
    }
    const uint64_t inside =
        e.source_offset >= source_len ? 0 : std::min(e.length, source_len - e.source_offset);
    if (inside > 0) extents.push_back(Extent{e.source_offset, inside, false});
    // With a source of 100 bytes, an extent at 90 of length 20 and 15 bytes left to copy, inside
    // is 10, beyond is 10 and only 5 bytes are counted.
    if (inside < e.length) {
      const uint64_t beyond = e.length - inside;
      extents.push_back(Extent{e.source_offset >= source_len ? e.source_offset : source_len, beyond, true});
      // Only the bytes the copy takes (up to size_estimate) count as zero-filled.
      if (counted > inside) out.beyond_source_bytes += counted - inside;
    }
  }
  out.candidate.source_extents = std::move(extents);
  return out;
}

}  // namespace vl::engine
