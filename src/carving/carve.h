// The carving run: scans a byte range of a source for the catalogue's signatures, hands
// every found file to the sink in source order while it runs, and sums the run up.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "carving/context.h"
#include "domain/block_source.h"
#include "domain/records.h"
#include "domain/scan.h"

namespace vl::carving {

inline constexpr std::string_view kCarveEngineId = "native.carve";
// The warning of a carving run that stopped because its reads kept failing.
inline constexpr std::string_view kUnstableDeviceCarvingStopped =
    "unstable_device: too many consecutive read errors, carving stopped";

// Never fails; every problem ends up in the summary.
ScanSummary carve_source(const CarveOptions& options, const BlockSource& source, uint64_t start, uint64_t end,
                         const ScanOptions& scan_options, std::string engine_id, std::span<const ByteRange> excluded,
                         ProgressSink& progress, CancelFlag cancel, const CandidateSink& sink);

}  // namespace vl::carving
