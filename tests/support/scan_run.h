// What one scan gave: its summary and the candidates it sent, with the look-ups tests make.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "domain/block_source.h"
#include "domain/error.h"
#include "domain/records.h"
#include "domain/scan.h"
#include "fs/driver.h"

namespace vl::test {

struct ScanRun {
  Result<ScanSummary> summary = fail(ErrorKind::Internal, "not run");
  std::vector<RecoveryCandidate> candidates;

  const RecoveryCandidate* by_path(const std::string& path) const {
    for (const auto& c : candidates) {
      if (c.original_path && *c.original_path == path) return &c;
    }
    return nullptr;
  }
  bool has_warning(const std::string& w) const {
    return summary && std::find(summary->warnings.begin(), summary->warnings.end(), w) != summary->warnings.end();
  }
};

// Runs fn with a sink that keeps every candidate; fn answers the scan's summary.
template <typename ScanFn>
ScanRun collect(ScanFn&& fn) {
  ScanRun run;
  CandidateSink sink = [&](RecoveryCandidate c) { run.candidates.push_back(std::move(c)); };
  run.summary = fn(sink);
  return run;
}

// A driver's scan of the volume at offset, never cancelled, its progress dropped.
inline ScanRun run_scan(const ::vl::fs::FileSystemDriver& driver, const BlockSource& src, ScanOptions options,
                        uint64_t offset = 0) {
  NullProgressSink progress;
  CancelFlag cancel;
  return collect([&](CandidateSink& sink) {
    return driver.scan(src, ::vl::fs::VolumeRange{offset, std::nullopt}, options, progress, cancel, sink);
  });
}

}  // namespace vl::test
