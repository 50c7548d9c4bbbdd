/*
 * Removes one trailing sparse extent when the extents together exceed the volume.
 */
#include "fs/common/size_evidence.h"

#include "domain/bytes.h"
#include "domain/candidate_helpers.h"
#include "fs/common/codes.h"

namespace vl::fs {

bool drop_zero_fill_beyond_volume(RecoveryCandidate& candidate, uint64_t volume_bytes) {
  auto& extents = candidate.source_extents;
  uint64_t total = 0;
  for (const Extent& e : extents) total = sat_add(total, e.length);
  // With a volume of 1000 bytes, extents of 300 and a sparse 5000 total 5300, so the estimate
  // becomes 300.
  if (total <= volume_bytes || extents.empty() || !extents.back().sparse) return false;
  total -= extents.back().length;
  extents.pop_back();
  candidate.size_estimate = total;
  add_candidate_warning(candidate, kDataLengthExceedsVolume);
  return true;
}

}  // namespace vl::fs
