// The scan of one part of a carving run's range, chunk by chunk: every file-start position
// is looked up in the run's row index, confirmed hits are resolved and reported.
#pragma once

#include <cstdint>
#include <functional>

#include "carving/context.h"
#include "carving/hit.h"

namespace vl::carving {

inline constexpr uint64_t kReadBlockSize = 65'536;
inline constexpr uint64_t kCancelCheckPositions = 4096;

struct RangeOutcome {
  uint64_t position = 0;  // where the scan stopped, between from and to
  uint64_t read_errors = 0;
  bool cancelled = false;
  bool unstable = false;
  bool stopped = false;        // the hit callback said stop
  bool stop_all_seen = false;  // another task stopped the run as unstable
};

// Answers whether the scan goes on.
using HitCallback = std::function<bool(HitRecord&&)>;

RangeOutcome carve_range(CarveContext& context, uint64_t from, uint64_t to, const HitCallback& on_hit);

}  // namespace vl::carving
