// A large carving range cut into task spans that the run's task group scans at the same time,
// merged on the calling thread in span order so that the sink sees what one sequential scan
// would have delivered.
#pragma once

#include <cstdint>
#include <vector>

#include "carving/chunk_scan.h"
#include "carving/context.h"
#include "platform/executor.h"

namespace vl::carving {

struct SpanResult {
  std::vector<HitRecord> records;
  std::vector<ReadEvent> log;  // the span's reads, resolutions and hits in scan order
  RangeOutcome outcome;
};

struct RunResult {
  uint64_t position = 0;
  uint64_t read_errors = 0;
  bool cancelled = false;
  bool unstable = false;
};

// The spans run as tasks of one group on `executor`: `threads - 1` of its workers and the
// calling thread, which merges them.
RunResult run_parallel_spans(CarveContext& context, uint64_t first, uint64_t end, uint64_t span, uint64_t threads,
                             platform::Executor& executor, CandidateGate& gate);

}  // namespace vl::carving
