// Keeps copies of a candidate inside its source: the parts of its extents that lie past the
// source's end are written as counted zeros instead of being read.
#pragma once

#include <cstdint>

#include "domain/block_source.h"
#include "domain/records.h"

namespace vl::engine {

struct BoundedCandidate {
  RecoveryCandidate candidate;     // extents past the end turned into sparse ones
  uint64_t beyond_source_bytes = 0;  // bytes of the copy that lie past the end
};

// The candidate with every extent part beyond source_len made sparse, and the number of
// bytes of the copy (up to size_estimate) that those parts hold.
BoundedCandidate bound_to_source(const RecoveryCandidate& candidate, uint64_t source_len);

}  // namespace vl::engine
