// A scan context over the fuzz input for the optical-media targets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/optical/optical.h"
#include "support/memory_source.h"

namespace vl::fuzz {

struct OpticalFuzzContext {
  OpticalFuzzContext(const uint8_t* data, size_t size) : src(data, size), ctx(src, limited(options), cancel, progress, 0) {}
  static const ScanOptions& limited(ScanOptions& o) {
    o.max_candidates = 1000;
    return o;
  }
  test::MemoryView src;  // the input, not copied: it outlives the context
  ScanOptions options;
  CancelFlag cancel;
  NullProgressSink progress;
  fs::optical::OpticalScanContext ctx;
};

}  // namespace vl::fuzz
