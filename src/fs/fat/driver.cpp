/*
 * Passes the driver's two calls straight to probe_fat and scan_fat_volume and keeps no state of
 * its own between them.
 */
#include "fs/fat/driver.h"

#include "fs/fat/bpb.h"
#include "fs/fat/scan.h"

namespace vl::fs::fat {

ProbeOutcome FatDriver::probe(const BlockSource& source, uint64_t offset) const { return probe_fat(source, offset); }

Result<ScanSummary> FatDriver::scan(const BlockSource& source, const VolumeRange& volume, const ScanOptions& options,
                                    ProgressSink& progress, const CancelFlag& cancel,
                                    const CandidateSink& sink) const {
  // Of the range just the start goes on, with default deep-scan limits.
  return scan_fat_volume(source, volume.offset, options, progress, cancel, sink, DeepScanLimits{});
}

}  // namespace vl::fs::fat
